import { options } from "preact";

/** A component drawn while recording: its function's name and the props it was drawn with. */
export interface Drawn {
  name: string;
  props: Record<string, unknown>;
}

/** Runs `body` while recording the components drawn, by name, with their props. */
export async function recordDrawn(body: (drawn: Drawn[]) => Promise<void>) {
  const drawn: Drawn[] = [];
  const previousHook = options.diffed;
  options.diffed = (vnode) => {
    const type = vnode.type as { name?: string } | string;
    if (typeof type === "function") drawn.push({ name: type.name ?? "", props: vnode.props as Record<string, unknown> });
    previousHook?.(vnode);
  };
  try {
    await body(drawn);
  } finally {
    options.diffed = previousHook;
  }
}
