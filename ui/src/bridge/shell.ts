// Typed bindings of the shell services the page uses: dialogs, the file manager,
// start at login, the current window and its events.
import type { DialogOptions, DropPosition, EventMap } from "./contract";
import { inShell, invoke, listen, type Unlisten } from "./ipc";

/** The label of the one window the page runs in. */
const currentWindow = { label: "main" } as const;

/** Opens the file or folder picker; answers the chosen path, or null when cancelled. */
export async function openDialog(options: DialogOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

/** Opens the save picker; answers the chosen path, or null when cancelled. */
export function saveDialog(options: DialogOptions): Promise<string | null> {
  return invoke("plugin:dialog|save", { options: Object.freeze({ ...options }) });
}

export async function revealItemInDir(path: string | string[]): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] });
}

export async function enableAutostart(): Promise<void> {
  await invoke("plugin:autostart|enable");
}

export async function disableAutostart(): Promise<void> {
  await invoke("plugin:autostart|disable");
}

export async function startDragging(): Promise<void> {
  await invoke("plugin:window|start_dragging", currentWindow);
}

export async function toggleMaximize(): Promise<void> {
  await invoke("plugin:window|toggle_maximize", currentWindow);
}

export function isFullscreen(): Promise<boolean> {
  return invoke("plugin:window|is_fullscreen", currentWindow);
}

export async function setFullscreen(value: boolean): Promise<void> {
  await invoke("plugin:window|set_fullscreen", { ...currentWindow, value });
}

export function onWindowResize(handler: (size: EventMap["window://resize"]) => void): Promise<Unlisten> {
  return listen("window://resize", handler);
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; position: DropPosition }
  | { type: "leave" };

/** Listens to the web view's four drag-and-drop events; the answer stops all four. */
export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<Unlisten> {
  const stops = await Promise.all([
    listen("drag://enter", (p) => handler({ type: "enter", ...p })),
    listen("drag://over", (p) => handler({ type: "over", ...p })),
    listen("drag://drop", (p) => handler({ type: "drop", ...p })),
    listen("drag://leave", () => handler({ type: "leave" })),
  ]);
  return async () => {
    await Promise.all(stops.map((stop) => stop()));
  };
}

const noDragSelector = "button, input, select, textarea, a, [role='button'], [data-no-drag]";

/** The attribute the shell's page script honours to drag the window by itself. */
export const dragRegionAttribute = { "data-quillbrook-drag-region": "" } as const;

/** Mouse press on the title bar or the player's head: drag the window, or maximise on a double click. */
export function handleDragRegionMouseDown(event: MouseEvent): void {
  if (event.button !== 0 || !inShell) return;
  const target = event.target;
  if (target instanceof Element && target.closest(noDragSelector)) return;
  const call = event.detail === 2 ? toggleMaximize() : startDragging();
  call.catch((error: unknown) => console.error("window drag failed", error));
}
