import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import type { Settings, TorrentItem } from "../src/bridge/contract";
import { App } from "../src/app/app";
import { recordDrawn, type Drawn } from "./support/drawn";
import { deferred } from "./support/fake-shell";
import { detailsOf, fileEntry, testSettings, torrent } from "./support/records";

// The shell's bridge exists before the page's script loads, as in the window.
const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});


function answerList(torrents: TorrentItem[], settings: Settings = testSettings) {
  shell
    .on("list_torrents", () => ({ torrents }))
    .on("get_settings", () => settings)
    .on("get_default_client_status", () => ({ supported: false, isDefault: false, currentHandler: null }))
    .on("take_pending_open_sources", () => [])
    .on("torrent_details", ({ id }) => detailsOf(torrents.find((t) => t.id === id) ?? torrent(Number(id), "x"), []))
    .on("inspect_torrent", () => deferred<never>().promise);
}

async function renderApp() {
  const view = render(<App />);
  await flush();
  await flush();
  return view;
}

/** The app on a fake clock with `list` answered, each torrent's details held until the test answers them. */
async function renderWithHeldDetails(list: TorrentItem[]) {
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "setTimeout", "clearTimeout"] });
  answerList(list);
  const answers = list.map(() => deferred<unknown>());
  shell.on("torrent_details", ({ id }) => answers[list.findIndex((item) => item.id === Number(id))]!.promise);
  render(<App />);
  await flush();
  await flush();
  return answers;
}

const inspectedSources = () => shell.argsOf("inspect_torrent").map((args) => args?.source);

beforeEach(() => {
  shell.reset();
  answerList([]);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.documentElement.className = "";
});

describe("sources from outside", () => {
  it("opens only the newest of the sources queued before the page listened", async () => {
    shell.on("take_pending_open_sources", () => ["magnet:?xt=urn:btih:older", "/home/me/newer.torrent"]);
    await renderApp();
    await waitFor(() => expect(inspectedSources()).toEqual([{ kind: "file", value: "/home/me/newer.torrent" }]));
    expect(shell.listening("quillbrook://open-source-available")).toBe(1);
  });

  it("replaces the dialog for a new source and leaves it for the same source again", async () => {
    await renderApp();
    let queue = ["magnet:?xt=urn:btih:aaa"];
    shell.on("take_pending_open_sources", () => queue.splice(0));
    shell.emit("quillbrook://open-source-available", null);
    await waitFor(() => expect(inspectedSources()).toHaveLength(1));
    const field = () => screen.getByPlaceholderText("magnet:?xt=urn:btih:…") as HTMLInputElement;
    fireEvent.input(field(), { target: { value: "typed by hand" } });

    queue = ["magnet:?xt=urn:btih:aaa"];
    shell.emit("quillbrook://open-source-available", null);
    await flush();
    expect(inspectedSources()).toHaveLength(1);
    expect(field().value).toBe("typed by hand");

    queue = ["magnet:?xt=urn:btih:bbb"];
    shell.emit("quillbrook://open-source-available", null);
    await waitFor(() => expect(inspectedSources()).toHaveLength(2));
    expect(field().value).toBe("magnet:?xt=urn:btih:bbb");
  });

  it("reports a failing first drain as the toast", async () => {
    shell.on("take_pending_open_sources", () => {
      throw "open source queue poisoned";
    });
    await renderApp();
    expect((await screen.findByRole("alert")).textContent).toBe("open source queue poisoned");
  });

  it("opens the first dropped .torrent file in any case and ignores other drops", async () => {
    await renderApp();
    shell.emit("drag://drop", { paths: ["/a/readme.txt"], position: { x: 1, y: 1 } });
    await flush();
    expect(inspectedSources()).toEqual([]);
    shell.emit("drag://drop", { paths: ["/a/readme.txt", "/a/Film.TORRENT", "/a/b.torrent"], position: { x: 1, y: 1 } });
    await waitFor(() => expect(inspectedSources()).toEqual([{ kind: "file", value: "/a/Film.TORRENT" }]));
  });
});

it("stops listening when the root goes away", async () => {
  const view = await renderApp();
  const events = ["quillbrook://snapshot", "quillbrook://open-source-available", "quillbrook://engine-error", "drag://drop"];
  expect(events.map((event) => shell.listening(event))).toEqual([1, 1, 1, 1]);
  view.unmount();
  await flush();
  expect(events.map((event) => shell.listening(event))).toEqual([0, 0, 0, 0]);
  fireEvent.keyDown(window, { key: "o", ctrlKey: true });
  expect(screen.queryByRole("dialog")).toBeNull();
});

describe("toast", () => {
  it("shows each new text for 4,500 ms from its arrival; the same text does not restart it", async () => {
    vi.useFakeTimers();
    answerList([torrent(1, "Live one"), torrent(2, "Paused one", { state: "paused", live: null })]);
    shell.on("pause_torrent", () => Promise.reject("Could not pause torrent: engine stopped"));
    shell.on("resume_torrent", () => Promise.reject("Could not resume torrent: engine stopped"));
    await renderApp();
    const toast = () => screen.queryByRole("alert")?.textContent ?? "";
    const click = async (label: string) => {
      fireEvent.click(screen.getByRole("button", { name: label }));
      await flush();
    };
    const wait = (ms: number) => act(async () => void vi.advanceTimersByTime(ms));

    await click("Pause torrent");
    expect(toast()).toBe("Could not pause torrent: engine stopped");
    await wait(3000);
    await click("Resume torrent");
    expect(toast()).toBe("Could not resume torrent: engine stopped");
    await wait(3000);
    expect(toast()).toBe("Could not resume torrent: engine stopped");
    await wait(1600);
    expect(toast()).toBe("");

    await click("Resume torrent");
    await wait(3000);
    await click("Resume torrent");
    await wait(1600);
    expect(toast()).toBe("");
  });

  it("shows the engine's own failures", async () => {
    answerList([torrent(1, "Kept")]);
    await renderApp();
    shell.emit("quillbrook://engine-error", "Could not create the download folder: Permission denied");
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Could not create the download folder: Permission denied"),
    );
    expect(screen.getByText("Kept")).toBeTruthy();
  });

  it("shows a failed refresh and keeps the list", async () => {
    answerList([torrent(1, "Kept")]);
    await renderApp();
    shell.on("list_torrents", () => Promise.reject("Could not list torrents"));
    shell.on("pause_torrent", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Pause torrent" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("Could not list torrents"));
    expect(screen.getByText("Kept")).toBeTruthy();
  });
});

describe("list", () => {
  const names = ["Ubuntu Desktop", "Debian netinst", "ubuntu server", "Field Recordings", "Lectures"];

  it("shows the search box from the fifth torrent and filters by name", async () => {
    answerList(names.slice(0, 4).map((name, i) => torrent(i + 1, name)));
    await renderApp();
    expect(screen.queryByRole("searchbox")).toBeNull();
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: names.map((name, i) => torrent(i + 1, name)) }));
    fireEvent.input(screen.getByRole("searchbox", { name: "Search torrents" }), { target: { value: "UBUNTU" } });
    const shown = screen.getAllByRole("article").map((row) => row.querySelector("strong")?.textContent);
    expect(shown).toEqual(["Ubuntu Desktop", "ubuntu server"]);
    fireEvent.click(screen.getByRole("tab", { name: /completed/ }));
    expect(screen.getByText("No torrents match this view.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: /all/ }));
    // Back to four torrents the box goes, and so does its filter.
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: names.slice(0, 4).map((name, i) => torrent(i + 1, name)) }));
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(screen.getAllByRole("article")).toHaveLength(4);
  });

  it("pastes the clipboard's text as a magnet source, untrimmed", async () => {
    const readText = vi.fn().mockRejectedValueOnce(new Error("denied")).mockResolvedValueOnce(" magnet:?xt=urn:btih:abc ");
    Object.defineProperty(navigator, "clipboard", { value: { readText }, configurable: true });
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "Paste magnet link" }));
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Paste magnet link" }));
    await flush();
    expect(inspectedSources()).toEqual([{ kind: "magnet", value: " magnet:?xt=urn:btih:abc " }]);
  });

  const drawnRows = (drawn: Drawn[]) =>
    drawn.filter((entry) => entry.name === "TorrentRowView").map((entry) => (entry.props.item as TorrentItem).id);

  it("draws again only the rows whose torrent changed, and nothing for an equal snapshot", async () => {
    await recordDrawn(async (drawn) => {
      const list = [1, 2, 3, 4].map((id) => torrent(id, `T${id}`));
      answerList(list);
      await renderApp();
      await flush();
      drawn.length = 0;
      const next = list.map((item) => (item.id === 3 ? torrent(3, "T3", { progress_bytes: 500 }) : torrent(item.id, item.name)));
      await act(async () => shell.emit("quillbrook://snapshot", { torrents: next }));
      expect(drawnRows(drawn)).toEqual([3]);
      drawn.length = 0;
      await act(async () => shell.emit("quillbrook://snapshot", { torrents: structuredClone(next) }));
      await flush();
      expect(drawn).toEqual([]);
    });
  });

  it("applies the details answers of one frame as one change, redrawing only the rows they change", async () => {
    const list = [1, 2, 3].map((id) => torrent(id, `T${id}`));
    const answers = await renderWithHeldDetails(list);
    expect(shell.argsOf("torrent_details")).toHaveLength(3);
    // Drawn without the details once the first draw has waited long enough.
    await act(async () => void vi.advanceTimersByTime(400));
    expect(screen.getAllByRole("article")).toHaveLength(3);
    await recordDrawn(async (drawn) => {
      for (const [index, item] of list.entries()) {
        const files = item.id === 2 ? [fileEntry("a.mkv", 1)] : [fileEntry("a.txt", 1)];
        await act(async () => answers[index]!.resolve(detailsOf(item, files)));
      }
      expect(drawn.filter((entry) => entry.name === "App")).toHaveLength(0);
      await act(async () => void vi.advanceTimersToNextFrame());
      expect(drawn.filter((entry) => entry.name === "App")).toHaveLength(1);
      expect(drawnRows(drawn)).toEqual([2]);
    });
    expect(screen.getByRole("button", { name: "Play media from T2" })).toBeTruthy();
  });

  it("draws a restored library's rows once, with the Play buttons of the rows in view", async () => {
    const list = [torrent(1, "Film"), torrent(2, "Notes")];
    const answers = await renderWithHeldDetails(list);
    // The list is in, its rows' details are not: the toolbar counts it, the rows wait.
    expect(screen.getAllByRole("tab").map((tab) => tab.textContent)).toEqual(["all2", "downloading2", "completed0"]);
    expect(screen.queryAllByRole("article")).toEqual([]);
    await act(async () => answers[0]!.resolve(detailsOf(list[0]!, [fileEntry("a.mkv", 1)])));
    await flush();
    expect(screen.queryAllByRole("article")).toEqual([]);
    await act(async () => answers[1]!.resolve(detailsOf(list[1]!, [fileEntry("a.txt", 1)])));
    await flush();
    // The first picture of the rows already holds the Play button.
    expect(screen.getAllByRole("article")).toHaveLength(2);
    expect(screen.getByRole("button", { name: "Play media from Film" })).toBeTruthy();
    cleanup();

    // Details that do not come hold the list back for 400 ms at most.
    shell.on("torrent_details", () => deferred<never>().promise);
    render(<App />);
    await flush();
    await flush();
    await act(async () => void vi.advanceTimersByTime(350));
    expect(screen.queryAllByRole("article")).toEqual([]);
    await act(async () => void vi.advanceTimersByTime(100));
    expect(screen.getAllByRole("article")).toHaveLength(2);
  });

  it("goes back to the empty state on an empty snapshot", async () => {
    answerList([torrent(1, "One")]);
    await renderApp();
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [] }));
    expect(screen.getByText("Your downloads, kept simple.")).toBeTruthy();
  });

  it("draws neither the empty state nor a list until the first list arrives", async () => {
    const emptyState = () => screen.queryByText("Your downloads, kept simple.");
    // A restored library: its rows come with the answer, without an empty state first.
    const restored = deferred<{ torrents: TorrentItem[] }>();
    answerList([]);
    shell.on("list_torrents", () => restored.promise);
    await renderApp();
    expect(emptyState()).toBeNull();
    expect(screen.queryAllByRole("article")).toEqual([]);
    restored.resolve({ torrents: [torrent(1, "Restored")] });
    await flush();
    await flush();
    expect(screen.getByText("Restored")).toBeTruthy();
    expect(emptyState()).toBeNull();
    cleanup();
    // A first list that fails leaves the library as it is: empty, and shown so.
    shell.on("list_torrents", () => Promise.reject("Could not list torrents"));
    await renderApp();
    await waitFor(() => expect(emptyState()).toBeTruthy());
    // So does a snapshot that comes first.
    cleanup();
    const late = deferred<{ torrents: TorrentItem[] }>();
    shell.on("list_torrents", () => late.promise);
    await renderApp();
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [] }));
    expect(emptyState()).toBeTruthy();
  });

  it("asks the details of a torrent once while it is in the list, first when it has a name", async () => {
    answerList([torrent(7, null), torrent(8, "Other")]);
    await renderApp();
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 8 }]);
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(7, "Named now"), torrent(8, "Other")] }));
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(7, "Named now", { progress_bytes: 9 })] }));
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 8 }, { id: 7 }]);
    // Back in the list after it left: asked again.
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(7, "Named now"), torrent(8, "Other")] }));
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 8 }, { id: 7 }, { id: 8 }]);
  });

  it("asks again with every list after a failed details call, an equal one too, drawing nothing until it succeeds", async () => {
    const film = torrent(3, "Film");
    answerList([film]);
    shell.on("torrent_details", () => Promise.reject("Could not read torrent details"));
    await renderApp();
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 3 }]);
    expect(screen.queryByRole("button", { name: "Play media from Film" })).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();
    // A library at rest: snapshots equal to the list shown, and a list answer.
    await recordDrawn(async (drawn) => {
      await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(3, "Film")] }));
      await flush();
      expect(shell.argsOf("torrent_details")).toHaveLength(2);
      expect(drawn).toEqual([]);
    });
    shell.on("torrent_details", () => detailsOf(film, [fileEntry("a.mp4", 10)]));
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(3, "Film")] }));
    await flush();
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 3 }, { id: 3 }, { id: 3 }]);
    expect(screen.getByRole("button", { name: "Play media from Film" })).toBeTruthy();
    // Once answered, it is not asked again.
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(3, "Film")] }));
    await flush();
    expect(shell.argsOf("torrent_details")).toHaveLength(3);
  });

  it("plays the largest playable file from the row and says so when there is none", async () => {
    const film = torrent(1, "Film");
    const text = torrent(2, "Texts");
    answerList([film, text]);
    const films = [fileEntry("a.mp4", 10), fileEntry("b.mkv", 30), fileEntry("c.webm", 30), fileEntry("notes.txt", 99)];
    shell.on("torrent_details", ({ id }) => (id === 1 ? detailsOf(film, films) : detailsOf(text, [fileEntry("a.txt", 1)])));
    shell.on("media_stream_url", () => "http://127.0.0.1:9/media/t/1/1");
    await renderApp();
    expect(screen.queryByRole("button", { name: "Play media from Texts" })).toBeNull();
    const play = await screen.findByRole("button", { name: "Play media from Film" });
    expect(play.textContent).toBe("Play · 3");
    await act(async () => void fireEvent.click(play));
    expect(shell.argsOf("media_stream_url")).toEqual([{ id: 1, fileId: 1 }]);
    expect(screen.getByRole("dialog", { name: "Playing b.mkv" })).toBeTruthy();
  });

  it("removes after the confirmation and closes the panel whichever torrent it showed", async () => {
    answerList([torrent(1, "First"), torrent(2, "Second")]);
    shell.on("remove_torrent", () => null);
    const confirm = vi.fn().mockReturnValueOnce(false).mockReturnValueOnce(true);
    window.confirm = confirm;
    await renderApp();
    fireEvent.click(screen.getByText("First"));
    expect(screen.getByRole("complementary", { name: "Torrent details" })).toBeTruthy();
    const rows = screen.getAllByRole("article");
    const removeFrom = async (row: HTMLElement, entry: string) => {
      const menuButton = row.querySelector("[aria-label='More torrent actions']")!;
      // Choosing an entry leaves the menu open.
      if (menuButton.getAttribute("aria-expanded") !== "true") fireEvent.click(menuButton);
      await act(async () => void fireEvent.click(screen.getByRole("button", { name: entry })));
    };
    await removeFrom(rows[1]!, "Remove and delete files");
    expect(confirm).toHaveBeenLastCalledWith("Remove “Second” and delete its downloaded files?");
    expect(shell.argsOf("remove_torrent")).toEqual([]);
    expect(screen.getByRole("complementary", { name: "Torrent details" })).toBeTruthy();
    await removeFrom(rows[1]!, "Remove");
    expect(confirm).toHaveBeenLastCalledWith("Remove “Second” from Quillbrook?");
    expect(shell.argsOf("remove_torrent")).toEqual([{ id: 2, deleteFiles: false }]);
    expect(screen.queryByRole("complementary", { name: "Torrent details" })).toBeNull();
  });

  it("removes at once without confirmRemove", async () => {
    answerList([torrent(1, "First")], { ...testSettings, confirmRemove: false });
    shell.on("remove_torrent", () => null);
    const confirm = vi.fn();
    window.confirm = confirm;
    await renderApp();
    fireEvent.click(screen.getByRole("button", { name: "More torrent actions" }));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Remove and delete files" })));
    expect(confirm).not.toHaveBeenCalled();
    expect(shell.argsOf("remove_torrent")).toEqual([{ id: 1, deleteFiles: true }]);
  });

  it("closes the detail panel on Escape and when its torrent leaves the list", async () => {
    answerList([torrent(1, "First")]);
    await renderApp();
    const panel = () => screen.queryByRole("complementary", { name: "Torrent details" });
    fireEvent.click(screen.getByText("First"));
    expect(panel()).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(panel()).toBeNull();
    fireEvent.keyDown(screen.getByRole("article"), { key: "Enter" });
    expect(panel()).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape", ctrlKey: true });
    expect(panel()).toBeNull();
    fireEvent.keyDown(screen.getByRole("article"), { key: "Enter" });
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(2, "Other")] }));
    expect(panel()).toBeNull();
    await act(async () => shell.emit("quillbrook://snapshot", { torrents: [torrent(1, "First")] }));
    expect(panel()).toBeTruthy();
  });
});

describe("default-client banner", () => {
  it("shows while the platform supports it, makes default and hides on Not now", async () => {
    shell.on("get_default_client_status", () => ({ supported: true, isDefault: false, currentHandler: null }));
    shell.on("make_default_torrent_client", () => Promise.reject("Changing the default torrent client is currently supported on macOS only"));
    shell.on("save_settings", () => Promise.reject("Could not save settings: read-only"));
    await renderApp();
    const banner = () => screen.queryByRole("region", { name: "Default torrent client setup" });
    expect(banner()).toBeTruthy();
    expect(document.querySelector(".main-view")?.className).toBe("main-view has-default-client-banner");
    fireEvent.click(screen.getByRole("button", { name: "Make default" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe(
      "Changing the default torrent client is currently supported on macOS only",
    );
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    await flush();
    expect(banner()).toBeNull();
    expect(shell.argsOf("save_settings")).toEqual([{ settings: { ...testSettings, defaultClientPromptDismissed: true } }]);
    expect(screen.getByRole("alert").textContent).toBe("Could not save settings: read-only");
  });

  it("stays hidden where the platform does not support it", async () => {
    await renderApp();
    expect(screen.queryByRole("region", { name: "Default torrent client setup" })).toBeNull();
  });
});

describe("shortcuts and theme", () => {
  it("opens the dialogs by their keys", async () => {
    await renderApp();
    fireEvent.keyDown(window, { key: "O", ctrlKey: true, shiftKey: true });
    expect(screen.getByRole("heading", { name: "Add a torrent" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "N", metaKey: true, shiftKey: true });
    expect(screen.getByRole("heading", { name: "Create a torrent" })).toBeTruthy();
    fireEvent.keyDown(window, { key: ",", ctrlKey: true });
    expect(screen.getByRole("heading", { name: "Settings" })).toBeTruthy();
  });

  it.each([
    ["dark", false, true],
    ["light", true, false],
    ["system", true, true],
    ["system", false, false],
  ] as const)("appearance %s on a system that prefers dark (%s) is dark: %s", async (appearance, systemDark, dark) => {
    const query = vi.fn().mockReturnValue({ matches: systemDark } as MediaQueryList);
    window.matchMedia = query;
    answerList([], { ...testSettings, appearance });
    await renderApp();
    await waitFor(() => expect(shell.argsOf("get_settings")).toHaveLength(1));
    await flush();
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
    if (appearance === "system") expect(query).toHaveBeenCalledWith("(prefers-color-scheme: dark)");
  });
});
