import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as commands from "../src/bridge/commands";
import { errorText, inShell } from "../src/bridge/ipc";
import * as shellServices from "../src/bridge/shell";
import { testSettings } from "./support/records";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});

beforeEach(() => shell.reset());
afterEach(() => vi.restoreAllMocks());

const source = { kind: "magnet", value: "magnet:?xt=urn:btih:abc" } as const;

describe("command bindings", () => {
  it.each<[string, () => Promise<unknown>, string, Record<string, unknown> | undefined]>([
    ["inspectTorrent", () => commands.inspectTorrent(source, "/d"), "inspect_torrent", { source, destination: "/d" }],
    [
      "addTorrent",
      () => commands.addTorrent({ source, destination: "/d", fileIndices: [2, 0] }),
      "add_torrent",
      { request: { source, destination: "/d", fileIndices: [2, 0] } },
    ],
    ["pauseTorrent", () => commands.pauseTorrent(3), "pause_torrent", { id: 3 }],
    ["resumeTorrent", () => commands.resumeTorrent(3), "resume_torrent", { id: 3 }],
    ["removeTorrent", () => commands.removeTorrent(3, true), "remove_torrent", { id: 3, deleteFiles: true }],
    ["getTorrentDetails", () => commands.getTorrentDetails(3), "torrent_details", { id: 3 }],
    ["mediaStreamUrl", () => commands.mediaStreamUrl(3, 1), "media_stream_url", { id: 3, fileId: 1 }],
    [
      "createTorrentFile",
      () => commands.createTorrentFile({ sourcePath: "/s", outputPath: "/o.torrent", trackers: [] }),
      "create_torrent_file",
      { request: { sourcePath: "/s", outputPath: "/o.torrent", trackers: [] } },
    ],
    ["getSettings", () => commands.getSettings(), "get_settings", undefined],
    ["saveSettings", () => commands.saveSettings(testSettings), "save_settings", { settings: testSettings }],
    ["getDefaultClientStatus", () => commands.getDefaultClientStatus(), "get_default_client_status", undefined],
    ["makeDefaultTorrentClient", () => commands.makeDefaultTorrentClient(), "make_default_torrent_client", undefined],
    ["takePendingOpenSources", () => commands.takePendingOpenSources(), "take_pending_open_sources", undefined],
    ["revealItemInDir", () => shellServices.revealItemInDir("/x/y"), "plugin:opener|reveal_item_in_dir", { paths: ["/x/y"] }],
    ["enableAutostart", () => shellServices.enableAutostart(), "plugin:autostart|enable", undefined],
    ["disableAutostart", () => shellServices.disableAutostart(), "plugin:autostart|disable", undefined],
    ["setFullscreen", () => shellServices.setFullscreen(true), "plugin:window|set_fullscreen", { label: "main", value: true }],
  ])("%s sends %s", async (_, call, cmd, args) => {
    shell.on(cmd, () => null);
    await call();
    expect(shell.calls).toEqual([{ cmd, args }]);
  });

  it("unwraps the snapshot of listTorrents and passes failures through unchanged", async () => {
    shell.on("list_torrents", () => ({ torrents: [] }));
    await expect(commands.listTorrents()).resolves.toEqual([]);
    shell.on("pause_torrent", () => Promise.reject("Could not pause torrent: gone"));
    await expect(commands.pauseTorrent(1)).rejects.toBe("Could not pause torrent: gone");
  });

  it("freezes the dialog options it sends", async () => {
    shell.on("plugin:dialog|save", () => "/out.torrent");
    const options = { defaultPath: "/s.torrent" };
    await expect(shellServices.saveDialog(options)).resolves.toBe("/out.torrent");
    const sent = shell.calls[0]!.args!.options;
    expect(sent).toEqual(options);
    expect(Object.isFrozen(sent)).toBe(true);
  });
});

describe("errorText", () => {
  it.each([
    ["Could not read torrent file: No such file", "Could not read torrent file: No such file"],
    [new TypeError("x is undefined"), "TypeError: x is undefined"],
    [42, "42"],
  ])("%s reads %s", (error, text) => {
    expect(errorText(error)).toBe(text);
  });
});

describe("handleDragRegionMouseDown", () => {
  const press = (target: Element, init: MouseEventInit) => {
    const event = new MouseEvent("mousedown", { bubbles: true, ...init });
    Object.defineProperty(event, "target", { value: target });
    shellServices.handleDragRegionMouseDown(event);
  };

  it("drags on a primary press, maximises on a double click and ignores controls", async () => {
    expect(inShell).toBe(true);
    shell.on("plugin:window|start_dragging", () => null).on("plugin:window|toggle_maximize", () => null);
    const bar = document.createElement("header");
    bar.innerHTML = `<span id="plain">x</span><button><i id="in-button"></i></button><div data-no-drag><b id="no-drag"></b></div>`;
    press(bar.querySelector("#plain")!, { button: 0, detail: 1 });
    press(bar.querySelector("#plain")!, { button: 0, detail: 2 });
    press(bar.querySelector("#plain")!, { button: 2, detail: 1 });
    press(bar.querySelector("#in-button")!, { button: 0, detail: 1 });
    press(bar.querySelector("#no-drag")!, { button: 0, detail: 1 });
    expect(shell.calls.map((call) => call.cmd)).toEqual(["plugin:window|start_dragging", "plugin:window|toggle_maximize"]);
    expect(shell.calls[0]!.args).toEqual({ label: "main" });
  });

  it("writes a failure to the console only", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    shell.on("plugin:window|start_dragging", () => Promise.reject("not allowed"));
    press(document.body, { button: 0, detail: 1 });
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith("window drag failed", "not allowed"));
  });
});
