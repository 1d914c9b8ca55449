// Pure rules that pair a video with the subtitle files of its torrent.
import type { TorrentFileEntry } from "../bridge/contract";
import { isSubtitleFile } from "./file-kinds";

export interface IndexedFile {
  file: TorrentFileEntry;
  fileId: number;
}

/** The folder of a file inside its torrent: its components without the last, joined by "/". */
export function fileFolder(file: TorrentFileEntry): string {
  return file.components.slice(0, -1).join("/");
}

/** The last component of a path inside the torrent. */
export function baseName(name: string): string {
  return name.slice(name.lastIndexOf("/") + 1);
}

/** The file's own name without a last extension that is non-empty and dot-free. */
export function stripExtension(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot >= 0 && dot < name.length - 1 ? name.slice(0, dot) : name;
}

export function fileStem(name: string): string {
  return stripExtension(name).toLowerCase();
}

/** The included subtitle files next to the video; those named after it when any are. */
export function matchSubtitles(files: TorrentFileEntry[], media: TorrentFileEntry): IndexedFile[] {
  const folder = fileFolder(media);
  const candidates: IndexedFile[] = [];
  files.forEach((file, fileId) => {
    if (file.included && isSubtitleFile(file.name) && fileFolder(file) === folder) candidates.push({ file, fileId });
  });
  const stem = fileStem(media.name);
  const matches = candidates.filter(({ file }) => {
    const own = fileStem(file.name);
    return own === stem || own.startsWith(`${stem}.`) || own.startsWith(`${stem}-`);
  });
  return matches.length > 0 ? matches : candidates;
}

/** "EN" for "Movie.en.srt"; "Subtitles" for a name of one word. */
export function subtitleLabel(name: string): string {
  const pieces = stripExtension(name).split(/[._-]/);
  return pieces.length > 1 ? pieces[pieces.length - 1]!.toUpperCase() : "Subtitles";
}

/** SubRip text as WebVTT: a header, line feeds only, and "." before the milliseconds. */
export function srtToVtt(srt: string): string {
  const body = srt
    .replace(/^\uFEFF/, "")
    .replace(/\r\n/g, "\n")
    .replace(/(\d{2}:\d{2}:\d{2}),(\d{3})/g, "$1.$2");
  return `WEBVTT\n\n${body}`;
}
