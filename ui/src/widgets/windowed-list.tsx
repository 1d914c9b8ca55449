import type { ComponentChildren, JSX, RefObject } from "preact";
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";

/** The first and one past the last index of the rows drawn for a view of the list. */
export interface RowRange {
  start: number;
  end: number;
}

/**
 * The rows that lie in a view `viewHeight` high scrolled to `offset` (both relative to
 * the first row), plus `overscan` rows beyond each edge, among `count` rows.
 */
export function rowRange(offset: number, viewHeight: number, rowHeight: number, count: number, overscan: number): RowRange {
  const first = Math.floor(Math.max(offset, 0) / rowHeight);
  const last = Math.ceil((Math.max(offset, 0) + viewHeight) / rowHeight);
  return { start: Math.max(0, Math.min(first - overscan, count)), end: Math.min(count, last + overscan) };
}

/**
 * The indexes to draw: the range, and the focused row with its neighbours, so that the
 * keyboard focus survives scrolling and Tab or Shift+Tab always finds the next row.
 */
export function drawnIndexes(range: RowRange, focused: number, count: number): number[] {
  const indexes: number[] = [];
  const pinned = focused < 0 ? [] : [focused - 1, focused, focused + 1].filter((i) => i >= 0 && i < count);
  for (const index of pinned) if (index < range.start) indexes.push(index);
  for (let index = range.start; index < range.end; index += 1) indexes.push(index);
  for (const index of pinned) if (index >= range.end) indexes.push(index);
  return indexes;
}

type Key = string | number;

interface WindowedListProps<T> extends Omit<JSX.HTMLAttributes<HTMLElement>, "children"> {
  /** The list's element: the scrolling one, unless `scrollParent` scrolls instead. */
  as?: "section" | "div";
  /**
   * An enclosing element that scrolls the list along with other content; the list is
   * then a box within it, and the view is the part of that box the element shows.
   */
  scrollParent?: RefObject<HTMLElement>;
  items: readonly T[];
  keyOf: (item: T, index: number) => Key;
  /** A row's height as the style sheet draws it; the first drawn row corrects it. */
  rowHeight: number;
  renderRow: (item: T, index: number) => ComponentChildren;
  /** The role of each row's slot, when the rows themselves cannot carry the list's roles. */
  slotRole?: "listitem";
  /** Rows drawn beyond each edge of the view. */
  overscan?: number;
  /** Shown after the rows. */
  children?: ComponentChildren;
}

/**
 * A scrolling list that draws only the rows in view, a few beyond its edges and the
 * focused row, each at its place in a box as high as the whole list, so that the
 * scroll bar, scrolling and the keyboard behave as if every row were there.
 */
export function WindowedList<T>({
  as: Tag = "div",
  scrollParent,
  items,
  keyOf,
  rowHeight: estimatedHeight,
  renderRow,
  slotRole,
  overscan = 6,
  children,
  ...attributes
}: WindowedListProps<T>) {
  // Typed as a div: the two list elements take the same attributes.
  const Box = Tag as "div";
  const box = useRef<HTMLDivElement>(null);
  const scroller = () => scrollParent?.current ?? box.current;
  const rows = useRef<HTMLDivElement>(null);
  const [rowHeight, setRowHeight] = useState(estimatedHeight);
  const [view, setView] = useState({ offset: 0, height: 0 });
  const [focusedKey, setFocusedKey] = useState<Key | null>(null);

  // How far the view's top edge lies below the first row's.
  const viewOffset = (element: HTMLElement) => {
    const first = rows.current;
    if (!first) return element.scrollTop;
    return element.getBoundingClientRect().top + element.clientTop - first.getBoundingClientRect().top;
  };

  const readView = useCallback(() => {
    const element = scroller();
    if (!element) return;
    const offset = viewOffset(element);
    // Before layout (or where there is none) the window's height stands in for the view's.
    const height = element.clientHeight || window.innerHeight;
    setView((current) => (current.offset === offset && current.height === height ? current : { offset, height }));
  }, []);

  // The latest handler, for the listener added once.
  const scrolled = useRef<() => void>(() => undefined);
  useLayoutEffect(() => {
    readView();
    const element = scroller();
    if (!element) return;
    const onScroll = () => scrolled.current();
    element.addEventListener("scroll", onScroll, { passive: true });
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(readView) : null;
    observer?.observe(element);
    return () => {
      element.removeEventListener("scroll", onScroll);
      observer?.disconnect();
    };
  }, []);

  // The drawn height of a row, should the style sheet draw rows taller than estimated;
  // read once a row has been laid out, as rows are all of one height.
  const measured = useRef(false);
  useLayoutEffect(() => {
    if (measured.current) return;
    const drawn = (rows.current?.firstElementChild as HTMLElement | null)?.offsetHeight ?? 0;
    if (drawn <= 0) return;
    measured.current = true;
    if (drawn !== rowHeight) setRowHeight(drawn);
  });

  const range = rowRange(view.offset, view.height, rowHeight, items.length, overscan);
  // Only a redraw that moves the window's edges costs a render; scrolling within it does not.
  const lastRange = useRef(range);
  scrolled.current = () => {
    const element = scroller();
    if (!element) return;
    const next = rowRange(viewOffset(element), view.height, rowHeight, items.length, overscan);
    if (next.start !== lastRange.current.start || next.end !== lastRange.current.end) readView();
  };
  lastRange.current = range;

  const focused = focusedKey === null ? -1 : items.findIndex((item, index) => keyOf(item, index) === focusedKey);
  const slotOf = (target: EventTarget | null): HTMLElement | null =>
    target instanceof Element ? target.closest<HTMLElement>("[data-window-index]") : null;

  return (
    <Box
      {...(attributes as JSX.HTMLAttributes<HTMLDivElement>)}
      ref={box}
      onFocusCapture={(event) => {
        const index = Number(slotOf(event.target)?.dataset.windowIndex ?? -1);
        const item = items[index];
        if (item !== undefined) setFocusedKey(keyOf(item, index));
      }}
      onBlurCapture={(event) => {
        if (!(event.relatedTarget instanceof Node) || !box.current?.contains(event.relatedTarget)) setFocusedKey(null);
      }}
    >
      <div class="window-rows" ref={rows} style={{ height: `${items.length * rowHeight}px` }}>
        {drawnIndexes(range, focused, items.length).map((index) => {
          const item = items[index]!;
          return (
            <div
              key={keyOf(item, index)}
              class="window-slot"
              data-window-index={index}
              role={slotRole}
              aria-setsize={slotRole ? items.length : undefined}
              aria-posinset={slotRole ? index + 1 : undefined}
              style={{ top: `${index * rowHeight}px` }}
            >
              {renderRow(item, index)}
            </div>
          );
        })}
      </div>
      {children}
    </Box>
  );
}
