import type { ComponentChildren } from "preact";

interface TabStripProps<T extends string> {
  items: readonly T[];
  current: T;
  onSelect: (item: T) => void;
  /** "tab" for a tab list, none for plain navigation buttons. */
  role?: "tab";
  children?: (item: T) => ComponentChildren;
}

/** A row of buttons of which one is current ("active"): toolbar segments, detail tabs, settings sections. */
export function TabStrip<T extends string>({ items, current, onSelect, role, children }: TabStripProps<T>) {
  return (
    <>
      {items.map((item) => (
        <button
          key={item}
          type="button"
          role={role}
          aria-selected={role ? item === current : undefined}
          class={item === current ? "active" : undefined}
          onClick={() => onSelect(item)}
        >
          {item}
          {children?.(item)}
        </button>
      ))}
    </>
  );
}
