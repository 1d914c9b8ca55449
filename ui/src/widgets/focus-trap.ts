import type { RefObject } from "preact";
import { useLayoutEffect } from "preact/hooks";

/** How high a modal layer lies: the dialogs lie under the media player. */
export const modalLayer = { dialog: 100, player: 300 } as const;

interface Trap {
  container: HTMLElement;
  layer: number;
}

// Every open modal. The one on top holds the focus: the highest layer, and of modals on
// one layer the one drawn last, later in the document. The others wait until those
// above them close.
const traps: Trap[] = [];

const above = (a: Trap, b: Trap) =>
  a.layer !== b.layer
    ? a.layer > b.layer
    : (b.container.compareDocumentPosition(a.container) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

const focusable = [
  "a[href]",
  "button:not(:disabled)",
  "input:not(:disabled)",
  "select:not(:disabled)",
  "textarea:not(:disabled)",
  "[tabindex]:not([tabindex='-1'])",
].join(", ");

function topTrap(): Trap | undefined {
  return traps.reduce<Trap | undefined>((top, trap) => (!top || above(trap, top) ? trap : top), undefined);
}

function tabStops(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusable)).filter(
    (element) => element.tabIndex >= 0 && element.getClientRects().length > 0,
  );
}

// Tab from the last stop goes round to the first and Shift+Tab from the first to the
// last; from anywhere outside the modal either comes back into it. Between the two ends
// the browser moves the focus itself.
function onKeyDown(event: KeyboardEvent) {
  if (event.key !== "Tab" || event.defaultPrevented) return;
  const trap = topTrap();
  if (!trap) return;
  const stops = tabStops(trap.container);
  const active = document.activeElement;
  const inside = active instanceof Node && trap.container.contains(active);
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (!first || !last) {
    event.preventDefault();
    trap.container.focus();
  } else if (event.shiftKey && (!inside || active === first || active === trap.container)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
  }
}

// The focus also comes back when something outside takes it in another way.
function onFocusIn(event: FocusEvent) {
  const trap = topTrap();
  if (trap && event.target instanceof Node && !trap.container.contains(event.target)) trap.container.focus();
}

/**
 * Keeps the keyboard focus inside the element of `ref` while it is mounted: focus moves
 * into it when it opens (unless something inside already took it), Tab and Shift+Tab go
 * round its controls, and when it closes the focus goes back to where it was when it
 * opened. The element needs tabIndex -1, so that it can hold the focus itself.
 */
export function useFocusTrap(ref: RefObject<HTMLElement>, layer: number) {
  useLayoutEffect(() => {
    const container = ref.current;
    if (!container) return;
    const before = document.activeElement;
    const trap = { container, layer };
    if (traps.length === 0) {
      document.addEventListener("keydown", onKeyDown);
      document.addEventListener("focusin", onFocusIn);
    }
    traps.push(trap);
    if (topTrap() === trap && !container.contains(document.activeElement)) container.focus();
    return () => {
      traps.splice(traps.indexOf(trap), 1);
      if (traps.length === 0) {
        document.removeEventListener("keydown", onKeyDown);
        document.removeEventListener("focusin", onFocusIn);
      }
      const top = topTrap();
      if (before instanceof HTMLElement && before.isConnected && (!top || top.container.contains(before))) {
        before.focus();
      } else if (top && !top.container.contains(document.activeElement)) {
        top.container.focus();
      }
    };
  }, []);
}
