import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import type { TorrentDetails } from "../src/bridge/contract";
import { DetailPanel } from "../src/details/detail-panel";
import { recordDrawn } from "./support/drawn";
import { deferred, type Deferred } from "./support/fake-shell";
import { detailsOf, fileEntry, liveStats, torrent } from "./support/records";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});


const noop = () => undefined;
const panel = (item = torrent(1, "One")) => (
  <DetailPanel item={item} onClose={noop} onPlayFile={noop} onPause={noop} onResume={noop} />
);
const figure = (label: string) =>
  Array.from(document.querySelectorAll(".stats-grid div")).find((d) => d.querySelector("dt")?.textContent === label)
    ?.querySelector("dd")?.textContent;

beforeEach(() => shell.reset());
afterEach(cleanup);

describe("DetailPanel", () => {
  it("drops a late answer for the torrent it showed before", async () => {
    const first = torrent(1, "First");
    const second = torrent(2, "Second");
    const answers = new Map<number, Deferred<TorrentDetails>>([
      [1, deferred()],
      [2, deferred()],
    ]);
    shell.on("torrent_details", ({ id }) => answers.get(Number(id))!.promise);
    const view = render(panel(first));
    view.rerender(panel(second));
    answers.get(1)!.resolve(detailsOf(first, [fileEntry("first.bin", 1)]));
    await flush();
    expect(screen.getByText("Loading files…")).toBeTruthy();
    answers.get(2)!.resolve(detailsOf(second, [fileEntry("second.bin", 1)]));
    await flush();
    expect(screen.getByText("second.bin")).toBeTruthy();
    expect(screen.queryByText("first.bin")).toBeNull();
  });

  it("asks again when the progress, the upload or the state changes, not on an unchanged snapshot", async () => {
    const item = torrent(1, "One", { progress_bytes: 10 });
    shell.on("torrent_details", () => detailsOf(item, []));
    const view = render(panel(item));
    await flush();
    view.rerender(panel({ ...item, stats: { ...item.stats } }));
    await flush();
    expect(shell.argsOf("torrent_details")).toHaveLength(1);
    const changes = [
      { progress_bytes: 20 },
      { progress_bytes: 20, uploaded_bytes: 5 },
      { progress_bytes: 20, uploaded_bytes: 5, state: "paused" as const },
    ];
    for (const change of changes) {
      view.rerender(panel(torrent(1, "One", change)));
      await flush();
    }
    expect(shell.argsOf("torrent_details")).toEqual([{ id: 1 }, { id: 1 }, { id: 1 }, { id: 1 }]);
  });

  it("draws the files again only for an answer whose files changed, and plays with the latest details", async () => {
    const files = [fileEntry("Show/a.mkv", 50), fileEntry("Show/b.mp4", 40), fileEntry("Show/notes.txt", 5)];
    let answer = detailsOf(torrent(1, "Show"), files);
    // Every answer is a fresh record, as each one is parsed anew from the shell's text.
    shell.on("torrent_details", () => structuredClone(answer));
    const play = vi.fn();
    const at = (progress_bytes: number) => (
      <DetailPanel item={torrent(1, "Show", { progress_bytes })} onClose={noop} onPlayFile={play} onPause={noop} onResume={noop} />
    );
    const view = render(at(10));
    await flush();
    await recordDrawn(async (drawn) => {
      const filesDrawn = () => drawn.filter((entry) => entry.name === "FilesTab").length;
      answer = { ...answer, peer_summary: { ...answer.peer_summary, connected: 7 } };
      view.rerender(at(20));
      await flush();
      expect(figure("Connected")).toBe("7");
      expect(filesDrawn()).toBe(0);
      fireEvent.click(screen.getByRole("button", { name: "Play Show/b.mp4" }));
      expect(play).toHaveBeenCalledWith(expect.objectContaining({ peer_summary: answer.peer_summary }), files[1], 1);

      answer = { ...answer, files: [files[0]!, { ...files[1]!, included: false }, files[2]!] };
      view.rerender(at(30));
      await flush();
      expect(filesDrawn()).toBeGreaterThan(0);
      expect((screen.getByRole("button", { name: "Play Show/b.mp4" }) as HTMLButtonElement).disabled).toBe(true);
    });
  });

  it("tells assistive technology how many files there are and where each line stands", async () => {
    const item = torrent(1, "Show");
    shell.on("torrent_details", () => detailsOf(item, [fileEntry("Show/a.mkv", 50), fileEntry("Show/notes.txt", 5)]));
    render(panel(item));
    await flush();
    const lines = within(screen.getByRole("list", { name: "Files" })).getAllByRole("listitem");
    expect(lines.map((slot) => [slot.getAttribute("aria-posinset"), slot.getAttribute("aria-setsize"), slot.textContent])).toEqual([
      ["1", "2", "Show/a.mkv50 B"],
      ["2", "2", "Show/notes.txt5 B"],
    ]);
  });

  it("shows the figures of a finished, paused torrent and offers to resume seeding", async () => {
    const item = torrent(1, "Done", {
      state: "paused",
      finished: true,
      progress_bytes: 2048,
      total_bytes: 2048,
      uploaded_bytes: 1024,
      live: null,
    });
    shell.on("torrent_details", () => detailsOf(item, []));
    const resume = vi.fn();
    render(<DetailPanel item={item} onClose={noop} onPlayFile={noop} onPause={noop} onResume={resume} />);
    await flush();
    expect(document.querySelector(".detail-progress-label")?.textContent).toBe("100.0%Seeding paused");
    expect(["Downloaded", "Uploaded", "Download", "Upload", "Remaining", "Ratio", "Connected", "Known peers"].map(figure)).toEqual(
      ["2 KB", "1 KB", "—", "—", "—", "0.50", "3", "9"],
    );
    // No metadata yet: the files tab is empty rather than loading.
    expect(screen.queryByText("Loading files…")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Resume seeding" }));
    expect(resume).toHaveBeenCalledWith(1);
  });

  it("reads 0.00 and 0 peers without progress or details, and pauses a live torrent", async () => {
    const item = torrent(1, "Fresh", { live: liveStats("3.00 MiB/s", "0.50 MiB/s", "1m 5s") });
    shell.on("torrent_details", () => Promise.reject("Could not get torrent details: unknown torrent"));
    render(panel(item));
    await flush();
    expect(["Download", "Upload", "Remaining", "Ratio", "Connected"].map(figure)).toEqual([
      "3.00 MiB/s",
      "0.50 MiB/s",
      "1m 5s",
      "0.00",
      "0",
    ]);
    expect(screen.getByText("Loading files…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Pause" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "trackers" }));
    expect(screen.getByText("Tracker details are not available yet.")).toBeTruthy();
  });

  it("plays an included media file by its position and disables an excluded one", async () => {
    const item = torrent(1, "Show");
    const files = [fileEntry("Show/notes.txt", 5), fileEntry("Show/a.mkv", 50, false), fileEntry("Show/b.mp4", 40)];
    const details = detailsOf(item, files, { trackers: ["udp://t.example:1/announce"] });
    shell.on("torrent_details", () => details);
    const play = vi.fn();
    render(<DetailPanel item={item} onClose={noop} onPlayFile={play} onPause={noop} onResume={noop} />);
    await flush();
    expect((screen.getByRole("button", { name: "Play Show/a.mkv" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByRole("button", { name: "Play Show/notes.txt" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Play Show/b.mp4" }));
    expect(play).toHaveBeenCalledWith(details, files[2], 2);
    fireEvent.click(screen.getByRole("tab", { name: "peers" }));
    expect(Array.from(document.querySelectorAll(".detail-file")).map((line) => line.textContent)).toEqual([
      "Connected3",
      "Connecting1",
      "Queued2",
      "Known peers9",
    ]);
  });
});
