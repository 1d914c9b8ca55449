import { describe, expect, it } from "vitest";
import {
  chooseMediaFile,
  filterTorrents,
  firstTorrentPath,
  keepUnchangedFiles,
  reuseUnchanged,
  rowFigures,
  sameRecord,
  segmentCounts,
  sourceFromText,
  statusMarkClass,
  type ListFilter,
} from "../src/lib/torrent-view";
import type { TorrentDetails, TorrentFileEntry } from "../src/bridge/contract";
import { detailsOf, fileEntry, liveStats, torrent } from "./support/records";

const list = [
  torrent(1, "Ubuntu Desktop", { state: "live", finished: false }),
  torrent(2, "Field Recordings", { state: "live", finished: true }),
  torrent(3, "ubuntu server", { state: "paused", finished: false }),
  torrent(4, null, { state: "initializing", finished: false }),
  torrent(5, "Lectures", { state: "paused", finished: true }),
];

describe("filterTorrents", () => {
  it.each<[ListFilter, string, number[]]>([
    ["all", "", [1, 2, 3, 4, 5]],
    ["downloading", "", [1]],
    ["completed", "", [2, 5]],
    ["all", "UBUNTU", [1, 3]],
    ["downloading", "server", []],
    ["completed", "rec", [2]],
    ["all", "x", []],
  ])("segment %s with search %j keeps %j", (filter, search, ids) => {
    expect(filterTorrents(list, filter, search).map((item) => item.id)).toEqual(ids);
  });
});

describe("rowFigures", () => {
  it.each([
    ["exactly complete", { progress_bytes: 1000, total_bytes: 1000, state: "paused", finished: true, live: null }, "100%", "Complete", undefined, "complete"],
    ["a tie rounds up", { progress_bytes: 4225, total_bytes: 10000, state: "live" }, "42.3%", "5m 0s", "1.00 MiB/s", "live"],
    ["nothing yet", { progress_bytes: 0, total_bytes: 0, state: "initializing", live: null }, "0.0%", "—", undefined, "initializing"],
    ["seeding", { progress_bytes: 1000, total_bytes: 1000, state: "live", finished: true }, "Seeding", "Sharing with peers", "0.10 MiB/s", "seeding"],
    ["live without remaining time", { state: "live", live: liveStats("2.00 MiB/s", "0.00 MiB/s", null) }, "0.0%", "—", "2.00 MiB/s", "live"],
    ["error", { state: "error", live: null }, "0.0%", "—", undefined, "error"],
  ] as const)("%s", (_, stats, progressText, note, speedText, mark) => {
    const item = torrent(1, "t", stats as never);
    const figures = rowFigures(item);
    expect([figures.progressText, figures.note, figures.speedText]).toEqual([progressText, note, speedText]);
    expect(statusMarkClass(item)).toBe(mark);
  });
});

describe("chooseMediaFile", () => {
  const item = torrent(1, "t");
  it("takes the largest included playable file, the first among equals", () => {
    const details = detailsOf(item, [
      fileEntry("a.txt", 900),
      fileEntry("b.mp4", 500),
      fileEntry("huge.mkv", 5000, false),
      fileEntry("c.mkv", 500),
      fileEntry("d.mp3", 400),
    ]);
    expect(chooseMediaFile(details)?.fileId).toBe(1);
  });
  it("finds nothing without playable files", () => {
    expect(chooseMediaFile(detailsOf(item, [fileEntry("a.txt", 1), fileEntry("b.srt", 2)]))).toBeUndefined();
  });
});

describe("sources from outside", () => {
  it.each([
    ["magnet:?xt=urn:btih:abc", "magnet"],
    ["Magnet:?xt=urn:btih:abc", "file"],
    ["/home/me/a.torrent", "file"],
  ])("%s is a %s source", (text, kind) => {
    expect(sourceFromText(text)).toEqual({ kind, value: text });
  });

  it("takes the first dropped path ending in .torrent in any case", () => {
    expect(firstTorrentPath(["/a/notes.txt", "/a/B.TORRENT", "/a/c.torrent"])).toBe("/a/B.TORRENT");
    expect(firstTorrentPath(["/a/notes.txt"])).toBeUndefined();
  });
});

describe("reuseUnchanged", () => {
  it("keeps the previous object of unchanged torrents only", () => {
    const previous = [torrent(1, "a"), torrent(2, "b")];
    const next = [torrent(2, "b"), torrent(1, "a", { progress_bytes: 10 }), torrent(3, "c")];
    const merged = reuseUnchanged(previous, next);
    expect(merged.map((item) => item.id)).toEqual([2, 1, 3]);
    expect(merged[0]).toBe(previous[1]);
    expect(merged[1]).toBe(next[1]);
    expect(merged[2]).toBe(next[2]);
  });

  it("answers the previous list itself when a fresh copy holds the same records", () => {
    const previous = [torrent(1, "a"), torrent(2, null, { live: null })];
    expect(reuseUnchanged(previous, structuredClone(previous))).toBe(previous);
    const empty: ReturnType<typeof torrent>[] = [];
    expect(reuseUnchanged(empty, [])).toBe(empty);
  });

  it("sees a change anywhere in a record, and a change of length or order", () => {
    const previous = [torrent(1, "a"), torrent(2, "b")];
    const changed = structuredClone(previous);
    changed[1]!.stats.live!.download_speed.human_readable = "2.00 MiB/s";
    const merged = reuseUnchanged(previous, changed);
    expect(merged).not.toBe(previous);
    expect(merged[0]).toBe(previous[0]);
    expect(merged[1]).toBe(changed[1]);
    const shorter = reuseUnchanged(previous, structuredClone(previous.slice(0, 1)));
    expect(shorter).toEqual([previous[0]]);
    expect(shorter).not.toBe(previous);
    const swapped = reuseUnchanged(previous, structuredClone([previous[1]!, previous[0]!]));
    expect(swapped).not.toBe(previous);
    expect(swapped[0]).toBe(previous[1]);
    const longer = reuseUnchanged(previous, [...structuredClone(previous), torrent(3, "c")]);
    expect(longer.map((item) => item.id)).toEqual([1, 2, 3]);
    expect(longer[0]).toBe(previous[0]);
    expect(longer[1]).toBe(previous[1]);
  });
});

describe("keepUnchangedFiles", () => {
  const item = torrent(1, "Show");
  const files = [fileEntry("Show/a.mkv", 50), fileEntry("Show/notes.txt", 5)];
  it("keeps the shown file list when the files are equal, taking the rest of the answer", () => {
    const shown = detailsOf(item, files);
    const next = detailsOf(torrent(1, "Show", { progress_bytes: 9 }), structuredClone(files), { trackers: ["udp://t"] });
    const kept = keepUnchangedFiles(shown, next);
    expect(kept.files).toBe(shown.files);
    expect(kept).toEqual(next);
  });
  it.each<[string, TorrentDetails | null, TorrentFileEntry[]]>([
    ["nothing shown", null, files],
    ["a file left out", detailsOf(item, files), [files[0]!, { ...files[1]!, included: false }]],
    ["a file more", detailsOf(item, files), [...files, fileEntry("Show/b.mp4", 1)]],
    ["the files in another order", detailsOf(item, files), [files[1]!, files[0]!]],
  ])("takes the answer as it is with %s", (_, shown, nextFiles) => {
    const next = detailsOf(item, structuredClone(nextFiles));
    expect(keepUnchangedFiles(shown, next)).toBe(next);
  });
});

describe("sameRecord", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["equal nested records", { a: [1, { b: null }], c: "x" }, { c: "x", a: [1, { b: null }] }, true],
    ["a changed leaf", { a: [1, { b: 2 }] }, { a: [1, { b: 3 }] }, false],
    ["a key more", { a: 1 }, { a: 1, b: undefined }, false],
    ["another key of the same count", { a: 1 }, { b: 1 }, false],
    ["null and an object", { a: null }, { a: {} }, false],
    ["an array and an object with its keys", [1], { 0: 1 }, false],
    ["arrays of different length", [1, 2], [1], false],
    ["a number and its text", 1, "1", false],
    ["an empty key", { "": 1, a: 2 }, { "": 1, a: 2 }, true],
    ["an empty key against another key", { "": 1 }, { b: 1 }, false],
    ["an own key against an inherited one", { constructor: 1 }, {}, false],
  ])("%s", (_, a, b, same) => {
    expect(sameRecord(a, b)).toBe(same);
    expect(sameRecord(b, a)).toBe(same);
  });
});

describe("segmentCounts", () => {
  it("counts every torrent, the downloading ones and the finished ones", () => {
    expect(segmentCounts(list)).toEqual({ all: 5, downloading: 1, completed: 2 });
  });
});
