import { describe, expect, it } from "vitest";
import { matchSubtitles, srtToVtt, subtitleLabel } from "../src/lib/subtitles";
import { parseTrackerList, pathName } from "../src/lib/trackers";
import { fileEntry } from "./support/records";

describe("matchSubtitles", () => {
  const movie = fileEntry("Show/Movie.mkv", 100);
  it("prefers the files named after the video, in the video's folder", () => {
    const files = [
      movie,
      fileEntry("Show/Movie.en.srt", 1),
      fileEntry("Show/Movie-fr.vtt", 1),
      fileEntry("Show/Other.srt", 1),
      fileEntry("Elsewhere/Movie.srt", 1),
      fileEntry("Show/Movie.de.srt", 1, false),
    ];
    expect(matchSubtitles(files, movie).map((m) => m.fileId)).toEqual([1, 2]);
  });
  it("falls back to every subtitle of the folder without a match", () => {
    const files = [movie, fileEntry("Show/Other.srt", 1), fileEntry("Show/x.vtt", 1), fileEntry("Movie.srt", 1)];
    expect(matchSubtitles(files, movie).map((m) => m.fileId)).toEqual([1, 2]);
  });
});

describe("subtitleLabel", () => {
  it.each([
    ["Show/Movie.en.srt", "EN"],
    ["Movie-fr.vtt", "FR"],
    ["my_movie.srt", "MOVIE"],
    ["Movie.srt", "Subtitles"],
    ["Season.2/Movie.srt", "Subtitles"],
  ])("%s is labelled %s", (name, label) => {
    expect(subtitleLabel(name)).toBe(label);
  });
});

describe("srtToVtt", () => {
  it("adds the header, drops a byte-order mark and rewrites the time stamps", () => {
    const srt = "\uFEFF1\r\n00:00:01,500 --> 00:00:03,250\r\nHello, world\r\n\r\n2\r00:01:00,000 --> 00:01:02,000\nBye\n";
    expect(srtToVtt(srt)).toBe(
      "WEBVTT\n\n1\n00:00:01.500 --> 00:00:03.250\nHello, world\n\n2\r00:01:00.000 --> 00:01:02.000\nBye\n",
    );
  });
});

describe("parseTrackerList", () => {
  it("cuts at line breaks and commas, trims, and drops blanks and repeats", () => {
    const text = "udp://a:1/announce,udp://b:2/announce\n\n  udp://a:1/announce\nhttps://c/announce\n";
    expect(parseTrackerList(text)).toEqual(["udp://a:1/announce", "udp://b:2/announce", "https://c/announce"]);
    expect(parseTrackerList(" \n,, ")).toEqual([]);
  });
});

describe("pathName", () => {
  it.each([
    ["/home/me/clip", "clip"],
    ["/home/me/clip/", "clip"],
    ["/", undefined],
  ])("%s gives %s", (path, name) => {
    expect(pathName(path)).toBe(name);
  });
});
