import { useEffect } from "preact/hooks";

/** What the window's shortcuts do. */
export interface Shortcuts {
  onEscape: () => void;
  onAdd: () => void;
  onCreate: () => void;
  onSettings: () => void;
}

/** Escape, Ctrl+O, Ctrl+Shift+N and Ctrl+, (or ⌘) anywhere in the page; the first draw's handlers are used. */
export function useShortcuts(shortcuts: Shortcuts) {
  useEffect(() => {
    const { onEscape, onAdd, onCreate, onSettings } = shortcuts;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        onEscape();
        return;
      }
      const key = event.key.toLowerCase();
      if (event.ctrlKey || event.metaKey) {
        if (key === "o") {
          event.preventDefault();
          onAdd();
        } else if (key === "n" && event.shiftKey) {
          event.preventDefault();
          onCreate();
        } else if (key === ",") {
          event.preventDefault();
          onSettings();
        }
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
