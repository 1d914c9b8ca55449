import { describe, expect, it } from "vitest";
import { fileExtension, isSubtitleFile, mediaKind } from "../src/lib/file-kinds";
import { formatBytes, formatPlaybackTime, progressPercent, statusLabel } from "../src/lib/format";
import type { TransferState } from "../src/bridge/contract";

describe("formatBytes", () => {
  it.each([
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [1_000_000_000, "953.7 MB"],
    [1024 ** 3, "1.0 GB"],
    [5 * 1024 ** 5, "5120.0 TB"],
    [1, "1 B"],
    [0, "0 B"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
    [Number.POSITIVE_INFINITY, "0 B"],
  ])("%s bytes read %s", (value, text) => {
    expect(formatBytes(value)).toBe(text);
  });
});

describe("progressPercent", () => {
  it.each([
    [50, 200, 25],
    [0, 0, 0],
    [5, 0, 0],
    [300, 200, 100],
    [1, 3, (1 / 3) * 100],
  ])("%s of %s is %s", (done, total, percent) => {
    expect(progressPercent(done, total)).toBe(percent);
  });
});

describe("statusLabel", () => {
  it.each<[boolean, TransferState, string]>([
    [true, "live", "Seeding"],
    [true, "paused", "Seeding paused"],
    [true, "initializing", "Completed"],
    [true, "error", "Completed"],
    [false, "live", "Downloading"],
    [false, "paused", "Paused"],
    [false, "initializing", "Preparing"],
    [false, "error", "Needs attention"],
  ])("finished %s in state %s reads %s", (finished, state, word) => {
    expect(statusLabel({ stats: { finished, state } as never })).toBe(word);
  });
});

describe("formatPlaybackTime", () => {
  it.each([
    [0, "0:00"],
    [65.9, "1:05"],
    [599, "9:59"],
    [3725, "1:02:05"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
    [-1, "0:00"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(formatPlaybackTime(seconds)).toBe(text);
  });
});

describe("file kinds", () => {
  it.each([
    ["Album/01 Song.FLAC", "flac", "audio", false],
    ["flac", "flac", "audio", false],
    ["Movie.MKV", "mkv", "video", false],
    ["clip.webm", "webm", "video", false],
    ["Movie.en.srt", "srt", null, true],
    ["captions.VTT", "vtt", null, true],
    ["Movie.srt.txt", "txt", null, false],
    ["notes.txt", "txt", null, false],
    ["README", "readme", null, false],
  ])("%s: extension %s, kind %s, subtitle %s", (name, extension, kind, subtitle) => {
    expect(fileExtension(name)).toBe(extension);
    expect(mediaKind(name)).toBe(kind);
    expect(isSubtitleFile(name)).toBe(subtitle);
  });
});
