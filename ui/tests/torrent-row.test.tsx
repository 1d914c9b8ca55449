import { cleanup, fireEvent, render } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TorrentItem } from "../src/bridge/contract";
import { TorrentRow } from "../src/list/torrent-row";
import { liveStats, torrent } from "./support/records";

afterEach(cleanup);

function renderRow(item: TorrentItem, mediaCount = 0, opening = false) {
  const actions = { onSelect: vi.fn(), onPlay: vi.fn(), onPause: vi.fn(), onResume: vi.fn(), onRemove: vi.fn() };
  const view = render(
    <TorrentRow item={item} position={1} setSize={1} selected={false} mediaCount={mediaCount} opening={opening} {...actions} />,
  );
  const text = (selector: string) => view.container.querySelector(selector)?.textContent;
  return { view, actions, text };
}

describe("TorrentRow", () => {
  it.each([
    [
      "finished and paused",
      torrent(1, "Done", { state: "paused", finished: true, progress_bytes: 1000, live: null }),
      ["status-mark complete", "Done", "Seeding paused · 1000 B", "100%Complete", "↓ —", "Resume seeding", "Done download progress"],
    ],
    [
      "seeding",
      torrent(2, "Shared", { finished: true, progress_bytes: 1000, live: liveStats("0.00 MiB/s", "0.74 MiB/s", null) }),
      ["status-mark seeding sending", "Shared", "Seeding · 1000 B", "SeedingSharing with peers", "↑ 0.74 MiB/s", "Pause seeding", "Shared is seeding"],
    ],
    [
      "seeding with nothing to send",
      torrent(6, "Idle", {
        finished: true,
        progress_bytes: 1000,
        live: { ...liveStats("0.00 MiB/s", "0.00 MiB/s", null), upload_speed: { mbps: 0, human_readable: "0.00 MiB/s" } },
      }),
      ["status-mark seeding", "Idle", "Seeding · 1000 B", "SeedingSharing with peers", "↑ 0.00 MiB/s", "Pause seeding", "Idle is seeding"],
    ],
    [
      "in error",
      torrent(3, "Broken", { state: "error", live: null, progress_bytes: 83 }),
      ["status-mark error", "Broken", "Needs attention · 1000 B", "8.3%—", "↓ —", "Resume torrent", "Broken download progress"],
    ],
    [
      "without a name",
      torrent(4, null, { state: "initializing", live: null, total_bytes: 0 }),
      ["status-mark initializing", "Resolving metadata…", "Preparing · 0 B", "0.0%—", "↓ —", "Resume torrent", " download progress"],
    ],
  ])("shows a torrent %s", (_, item, expected) => {
    const { view, text } = renderRow(item);
    const action = view.container.querySelectorAll(".row-action")[0]!;
    expect([
      view.container.querySelector(".status-mark")?.getAttribute("class"),
      text(".torrent-name strong"),
      text(".torrent-name span"),
      text(".progress-label"),
      text(".row-speed"),
      action.getAttribute("aria-label"),
      view.container.querySelector("[role=progressbar]")?.getAttribute("aria-label"),
    ]).toEqual(expected);
    expect(view.container.querySelector(".row-play")).toBeNull();
  });

  it("plays without selecting, shows the count above one and waits while opening", () => {
    const item = torrent(5, "Film");
    const { view, actions } = renderRow(item, 3);
    const play = view.getByRole("button", { name: "Play media from Film" });
    expect(play.textContent).toBe("Play · 3");
    fireEvent.click(play);
    expect(actions.onPlay).toHaveBeenCalledWith(item);
    expect(actions.onSelect).not.toHaveBeenCalled();
    fireEvent.click(view.getByRole("button", { name: "Pause torrent" }));
    expect(actions.onPause).toHaveBeenCalledWith(5);
    expect(actions.onSelect).not.toHaveBeenCalled();
    fireEvent.click(view.container.querySelector("article")!);
    expect(actions.onSelect).toHaveBeenCalledWith(5);
    view.rerender(<TorrentRow item={item} position={1} setSize={1} selected mediaCount={1} opening {...actions} />);
    const busy = view.getByRole("button", { name: "Play media from Film" }) as HTMLButtonElement;
    expect([busy.disabled, busy.textContent]).toEqual([true, "Opening"]);
  });

  it("copies the magnet link and closes its menu on a press outside", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { view, actions } = renderRow(torrent(6, "Menu"));
    const toggle = view.getByRole("button", { name: "More torrent actions" });
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(view.getByRole("button", { name: "Copy magnet link" }));
    expect(writeText).toHaveBeenCalledWith(`magnet:?xt=urn:btih:${"6".padStart(40, "0")}`);
    expect(actions.onSelect).not.toHaveBeenCalled();
    expect(view.queryByRole("button", { name: "Copy magnet link" })).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(view.queryByRole("button", { name: "Copy magnet link" })).toBeNull();
  });
});
