import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import { deferred } from "./support/fake-shell";
import { MediaPlayer, type PlayerTarget } from "../src/player/media-player";
import { detailsOf, fileEntry, torrent } from "./support/records";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});

const files = [
  fileEntry("Show/Movie.mkv", 500),
  fileEntry("Show/Movie.en.srt", 10),
  fileEntry("Show/Movie-fr.vtt", 10),
  fileEntry("Show/Other.srt", 10),
  fileEntry("Show/Theme.mp3", 40),
];

function target(fileId: number, state: "live" | "paused" = "live"): PlayerTarget {
  const item = torrent(9, "Show", { state });
  return { item, details: detailsOf(item, files), file: files[fileId]!, fileId };
}

function open(fileId: number, state: "live" | "paused" = "live") {
  const handlers = { onSelect: vi.fn(), onResume: vi.fn(), onClose: vi.fn() };
  render(<MediaPlayer target={target(fileId, state)} {...handlers} />);
  return handlers;
}

beforeEach(() => {
  shell.reset();
  shell
    .on("media_stream_url", ({ fileId }) => `http://127.0.0.1:9/media/token/9/${fileId}`)
    .on("plugin:window|is_fullscreen", () => false)
    .on("plugin:window|set_fullscreen", () => null);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => new Response(url.endsWith("/1") ? "1\r\n00:00:01,000 --> 00:00:02,000\r\nHi\r\n" : "WEBVTT\n\n")),
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("MediaPlayer", () => {
  it("streams the chosen file and loads only the subtitles named after the video", async () => {
    open(0);
    await flush();
    expect(screen.getByRole("dialog", { name: "Playing Show/Movie.mkv" })).toBeTruthy();
    expect(document.querySelector("video")?.getAttribute("src")).toBe("http://127.0.0.1:9/media/token/9/0");
    const asked = shell.argsOf("media_stream_url").map((args) => args?.fileId);
    expect(asked.sort()).toEqual([0, 1, 2]);
    const options = Array.from(screen.getByRole("combobox", { name: "Subtitles" }).querySelectorAll("option"));
    expect(options.map((o) => o.textContent)).toEqual(["Off", "EN", "FR"]);
    expect(screen.getByRole("button", { name: "Show media queue" }).textContent).toBe("1 of 2");
  });

  it("shows no subtitles when one of them cannot be loaded, and releases those loaded after the failure", async () => {
    const late = deferred<Response>();
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string) => (url.endsWith("/2") ? Promise.resolve(new Response("", { status: 404 })) : late.promise)),
    );
    const made = vi.spyOn(URL, "createObjectURL");
    const released = vi.spyOn(URL, "revokeObjectURL");
    open(0);
    await flush();
    late.resolve(new Response("WEBVTT\n\n"));
    await flush();
    expect(screen.queryByRole("combobox", { name: "Subtitles" })).toBeNull();
    expect(made).toHaveBeenCalledTimes(1);
    expect(released.mock.calls.map(([url]) => url)).toEqual(made.mock.results.map((result) => result.value));
  });

  it("shows the stream failure as the error note", async () => {
    shell.on("media_stream_url", () => Promise.reject("torrent is not resolved"));
    open(4);
    await flush();
    expect(document.querySelector(".media-error")?.textContent).toBe("Playback unavailabletorrent is not resolved");
    expect(screen.getByRole("dialog").querySelector(".media-audio")).toBeTruthy();
  });

  it("asks to resume a paused torrent on play and selects from the queue", async () => {
    const { onResume, onSelect } = open(4, "paused");
    await flush();
    const audio = document.querySelector("audio")!;
    audio.play = vi.fn(() => Promise.resolve());
    fireEvent.click(screen.getAllByRole("button", { name: "Play" })[0]!);
    expect(onResume).toHaveBeenCalledTimes(1);
    expect(audio.play).toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Show media queue" }));
    fireEvent.click(screen.getByRole("button", { name: /Movie\.mkv/ }));
    expect(onSelect).toHaveBeenCalledWith(files[0], 0);
    expect(screen.queryByRole("complementary", { name: "Media in this torrent" })).toBeNull();
  });

  it("leaves full screen on the first Escape and closes on the second", async () => {
    let fullScreen = true;
    shell.on("plugin:window|is_fullscreen", () => fullScreen);
    shell.on("plugin:window|set_fullscreen", ({ value }) => {
      fullScreen = value === true;
      return null;
    });
    const { onClose } = open(0);
    await flush();
    expect(document.querySelector(".media-player.is-fullscreen")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(shell.argsOf("plugin:window|set_fullscreen")).toEqual([{ label: "main", value: false }]);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("leaves full screen on Escape even when the window has left it already", async () => {
    shell.on("plugin:window|is_fullscreen", () => true);
    const { onClose } = open(0);
    await flush();
    shell.on("plugin:window|is_fullscreen", () => false);
    fireEvent.keyDown(window, { key: "Escape" });
    await flush();
    expect(shell.argsOf("plugin:window|set_fullscreen")).toEqual([{ label: "main", value: false }]);
    expect(document.querySelector(".media-player.is-fullscreen")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("shows a full-screen failure in the error note", async () => {
    shell.on("plugin:window|set_fullscreen", () => Promise.reject("window is gone"));
    open(0);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Full screen" }));
    await flush();
    expect(document.querySelector(".media-error")?.textContent).toBe(
      "Playback unavailableCould not change full screen mode: window is gone",
    );
  });

  it("ignores Space while a slider has the focus", async () => {
    open(4);
    await flush();
    const audio = document.querySelector("audio")!;
    audio.play = vi.fn(() => Promise.resolve());
    screen.getByRole("slider", { name: "Volume" }).focus();
    fireEvent.keyDown(window, { key: " ", code: "Space" });
    expect(audio.play).not.toHaveBeenCalled();
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(window, { key: " ", code: "Space" });
    expect(audio.play).toHaveBeenCalled();
  });
});
