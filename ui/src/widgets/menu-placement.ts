/** A vertical span in the window's coordinates. */
export interface Span {
  top: number;
  bottom: number;
}

/**
 * The part of the window in which `element` can be seen: the window, narrowed by every
 * ancestor that clips or scrolls its content (the list a row lies in, for one).
 */
export function visibleSpan(element: Element): Span {
  let top = 0;
  let bottom = window.innerHeight;
  for (let node = element.parentElement; node; node = node.parentElement) {
    if (getComputedStyle(node).overflowY === "visible") continue;
    const box = node.getBoundingClientRect();
    top = Math.max(top, box.top + node.clientTop);
    bottom = Math.min(bottom, box.top + node.clientTop + node.clientHeight);
  }
  return { top, bottom };
}

/**
 * Whether a menu `height` high, hung `gap` below or above its `anchor`, opens upward:
 * when it does not fit below within `view` and there is more room above.
 */
export function opensUpward(anchor: Span, height: number, gap: number, view: Span): boolean {
  const below = view.bottom - anchor.bottom - gap;
  if (height <= below) return false;
  return anchor.top - gap - view.top > below;
}
