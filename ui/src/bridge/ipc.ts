import type { CommandMap, CommandName, EventMap, EventName, IpcEvent, QuillbrookIpc } from "./contract";

/** Whether the page runs inside the desktop shell; decided once, when the script loads. */
export const inShell: boolean = typeof window.__QUILLBROOK_IPC__ === "object";

function bridge(): QuillbrookIpc {
  const ipc = window.__QUILLBROOK_IPC__;
  if (typeof ipc !== "object") {
    throw new Error("The desktop shell's command bridge is not available");
  }
  return ipc;
}

type ArgsOf<K extends CommandName> = CommandMap[K]["args"];
type CallArgs<K extends CommandName> = ArgsOf<K> extends undefined ? [] : [args: ArgsOf<K>];

/**
 * Sends one command through the shell's bridge. The answer is trusted to have the
 * shape the contract declares; the native half writes it from the same records.
 */
export async function invoke<K extends CommandName>(
  cmd: K,
  ...args: CallArgs<K>
): Promise<CommandMap[K]["result"]> {
  const answer = await bridge().invoke(cmd, args[0] as Record<string, unknown> | undefined);
  return answer as CommandMap[K]["result"];
}

export type Unlisten = () => Promise<void>;

/** Listens to one event of the contract; the answer stops listening. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventMap[E]) => void,
): Promise<Unlisten> {
  try {
    return bridge().listen<EventMap[E]>(event, (message: IpcEvent<EventMap[E]>) =>
      handler(message.payload),
    );
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The text a view shows for a failure: the native error text, or the page's own exception. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return String(error);
}
