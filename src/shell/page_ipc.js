// The page's side of the bridge: window.__QUILLBROOK_IPC__ with invoke and listen.
// Injected before any page script. The backend defines the transport first, as
// globalThis.__QUILLBROOK_TRANSPORT__ = { send(messageText) -> Promise<answerText> },
// where the message is {"cmd", "args", "bytes"} and the answer {"ok": value} or
// {"err": value}. Events come back as data, through __deliver(headerText, payloadText):
// the header is {"event": name, "targets": [[handlerId, eventId], ...]}, the payload the
// event's JSON text, never a script to compile.
(function () {
  "use strict";
  const transport = globalThis.__QUILLBROOK_TRANSPORT__;
  try {
    delete globalThis.__QUILLBROOK_TRANSPORT__;
  } catch (_) {
    // A non-configurable property stays; the script still works.
  }
  if (!transport || typeof transport.send !== "function") return;

  let nextHandler = 1;
  const handlers = new Map();

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function invoke(cmd, args) {
    let payload = args === undefined ? {} : args;
    let bytes = false;
    if (isBytes(payload)) {
      // Raw byte payloads are not carried; the native side sees `bytes` and no args.
      bytes = true;
      payload = null;
    }
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: payload, bytes });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return Promise.resolve(transport.send(message)).then((text) => {
      const answer = typeof text === "string" ? JSON.parse(text) : text;
      if (answer && Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer ? answer.ok : null;
    });
  }

  async function listen(event, handler) {
    const handlerId = nextHandler++;
    handlers.set(handlerId, handler);
    let eventId;
    try {
      eventId = await invoke("plugin:event|listen", { event, handler: handlerId });
    } catch (error) {
      handlers.delete(handlerId);
      lastPayloads.delete(handlerId);
      throw error;
    }
    return async function unlisten() {
      handlers.delete(handlerId);
      await invoke("plugin:event|unlisten", { event, eventId });
    };
  }

  // The text and value of the payload each listener was last given.
  const lastPayloads = new Map();

  // Each listener parses the text itself, so that each gets a value of its own, and one
  // that throws neither keeps the others from theirs nor leaves the shell's call. An
  // event that comes again with the very text a listener was last given hands it the
  // same value again, unparsed: a library at rest sends the same snapshot every tick,
  // and comparing the texts costs a fraction of parsing one. The page's listeners never
  // change the values they are given.
  function payloadFor(handlerId, payloadText) {
    const last = lastPayloads.get(handlerId);
    if (last !== undefined && last.text === payloadText) return last.value;
    const value = JSON.parse(payloadText);
    lastPayloads.set(handlerId, { text: payloadText, value });
    return value;
  }

  function deliver(headerText, payloadText) {
    const { event, targets } = JSON.parse(headerText);
    for (const [handlerId, id] of targets) {
      const handler = handlers.get(handlerId);
      if (!handler) continue;
      try {
        handler({ event, id, payload: payloadFor(handlerId, payloadText) });
      } catch (error) {
        if (typeof reportError === "function") reportError(error);
        else console.error(error);
      }
    }
  }

  Object.defineProperty(window, "__QUILLBROOK_IPC__", {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
