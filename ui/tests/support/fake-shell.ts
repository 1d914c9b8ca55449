// A test double of the shell's page-side bridge: canned answers per command, a
// record of every call, and events that a test emits by hand.
import type { IpcEvent, QuillbrookIpc } from "../../src/bridge/contract";

type Answer = (args: Record<string, unknown>) => unknown;
type Handler = (event: IpcEvent<unknown>) => void;

export class FakeShell implements QuillbrookIpc {
  readonly calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<Handler>>();

  /** Answers a command; a thrown value or a rejected promise becomes the rejection. */
  on(cmd: string, answer: Answer): this {
    this.answers.set(cmd, answer);
    return this;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const answer = this.answers.get(cmd);
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(answer(args ?? {}));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen<T>(event: string, handler: (event: IpcEvent<T>) => void): Promise<() => Promise<void>> {
    const set = this.listeners.get(event) ?? new Set<Handler>();
    this.listeners.set(event, set);
    const wrapped = handler as Handler;
    set.add(wrapped);
    return Promise.resolve(async () => {
      set.delete(wrapped);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, id: 1, payload });
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  argsOf(cmd: string): (Record<string, unknown> | undefined)[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  reset(): void {
    this.calls.length = 0;
    this.answers.clear();
    this.listeners.clear();
  }
}

/** Installs one fake bridge on the window, as the shell would before the page's scripts. */
export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  window.__QUILLBROOK_IPC__ = shell;
  return shell;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}
