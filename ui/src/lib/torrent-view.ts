// Pure rules of the list: filtering, what a row shows, and which file plays.
import type { TorrentDetails, TorrentFileEntry, TorrentItem, TorrentSource } from "../bridge/contract";
import { mediaKind } from "./file-kinds";
import { progressPercent } from "./format";

export type ListFilter = "all" | "downloading" | "completed";

export const listFilters: readonly ListFilter[] = ["all", "downloading", "completed"];

export function isDownloading(item: TorrentItem): boolean {
  return !item.stats.finished && item.stats.state === "live";
}

export function passesFilter(item: TorrentItem, filter: ListFilter): boolean {
  if (filter === "downloading") return isDownloading(item);
  if (filter === "completed") return item.stats.finished;
  return true;
}

/** The number of torrents in each toolbar segment. */
export function segmentCounts(list: TorrentItem[]): Record<ListFilter, number> {
  const counts = { all: list.length, downloading: 0, completed: 0 };
  for (const item of list) {
    if (isDownloading(item)) counts.downloading += 1;
    if (item.stats.finished) counts.completed += 1;
  }
  return counts;
}

/** The search box shows only once the list holds more torrents than this. */
const searchThreshold = 4;

export function searchShown(list: TorrentItem[]): boolean {
  return list.length > searchThreshold;
}

/**
 * The search text in force: only while its box shows, so that a list shrinking to
 * four torrents is never filtered by a text the user can no longer see or clear.
 */
export function activeSearch(list: TorrentItem[], searchText: string): string {
  return searchShown(list) ? searchText : "";
}

/** The torrents that pass the segment and whose name contains the search text, in list order. */
export function filterTorrents(list: TorrentItem[], filter: ListFilter, searchText: string): TorrentItem[] {
  if (filter === "all" && searchText === "") return list;
  const needle = searchText.toLowerCase();
  return list.filter(
    (item) => passesFilter(item, filter) && (item.name ?? "").toLowerCase().includes(needle),
  );
}

export interface RowFigures {
  percent: number;
  live: boolean;
  seeding: boolean;
  /** Seeding and sending data at this moment: its signals move only then. */
  sending: boolean;
  /** "42.3%", "100%" or "Seeding". */
  progressText: string;
  note: string;
  /** The speed text of a live torrent, else undefined. */
  speedText: string | undefined;
}

export function percentText(percent: number): string {
  return percent === 100 ? "100" : percent.toFixed(1);
}

export function rowFigures(item: TorrentItem): RowFigures {
  const { stats } = item;
  const percent = progressPercent(stats.progress_bytes, stats.total_bytes);
  const live = stats.state === "live";
  const seeding = stats.finished && live;
  const speed = seeding ? stats.live?.upload_speed : stats.live?.download_speed;
  const note = stats.finished
    ? live
      ? "Sharing with peers"
      : "Complete"
    : (stats.live?.time_remaining?.human_readable ?? "—");
  return {
    percent,
    live,
    seeding,
    sending: seeding && (stats.live?.upload_speed.mbps ?? 0) > 0,
    progressText: seeding ? "Seeding" : `${percentText(percent)}%`,
    note,
    speedText: speed?.human_readable,
  };
}

/** The class word of a row's status mark. */
export function statusMarkClass(item: TorrentItem): string {
  if (item.stats.finished) return item.stats.state === "live" ? "seeding" : "complete";
  return item.stats.state;
}

export interface PlayableFile {
  file: TorrentFileEntry;
  fileId: number;
}

/** The included files the player can show, each with its position in the list. */
export function playableFiles(files: TorrentFileEntry[]): PlayableFile[] {
  const found: PlayableFile[] = [];
  files.forEach((file, fileId) => {
    if (file.included && mediaKind(file.name) !== null) found.push({ file, fileId });
  });
  return found;
}

/** The largest playable file; the first in file order among equal sizes. */
export function chooseMediaFile(details: TorrentDetails): PlayableFile | undefined {
  let best: PlayableFile | undefined;
  for (const candidate of playableFiles(details.files)) {
    if (!best || candidate.file.length > best.file.length) best = candidate;
  }
  return best;
}

/** A source text from outside: a magnet link when it begins with "magnet:", else a file path. */
export function sourceFromText(text: string): TorrentSource {
  return { kind: text.startsWith("magnet:") ? "magnet" : "file", value: text };
}

/** The first dropped path that names a .torrent file, whatever the case of its extension. */
export function firstTorrentPath(paths: string[]): string | undefined {
  return paths.find((path) => path.toLowerCase().endsWith(".torrent"));
}

/** Whether two values read from JSON hold the same data: primitives, arrays and plain objects. */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let index = 0; index < a.length; index += 1) if (!sameRecord(a[index], b[index])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as Record<string, unknown>;
  const right = b as Record<string, unknown>;
  // Counting keys as they are walked allocates nothing, which matters at 10,000 records a
  // snapshot. A key that `right` only inherits yields a function, never equal to a JSON value.
  let keys = 0;
  for (const key in left) {
    if (!(key in right) || !sameRecord(left[key], right[key])) return false;
    keys += 1;
  }
  for (const _key in right) keys -= 1;
  return keys === 0;
}

/**
 * Keeps the previous object of every torrent whose record did not change, so that
 * memoised rows of unchanged torrents are not drawn again after a snapshot; answers
 * the previous list itself when nothing changed at all, so that the page's state
 * stays as it is. Records are compared field by field, each with the previous
 * record of the same id. A list equal to the previous one costs the comparison alone:
 * the new list is made only from the first record that differs.
 */
export function reuseUnchanged(previous: TorrentItem[], next: TorrentItem[]): TorrentItem[] {
  if (previous.length === 0) return next.length === 0 ? previous : next;
  let byId: Map<number, TorrentItem> | undefined;
  let merged: TorrentItem[] | undefined;
  for (let index = 0; index < next.length; index += 1) {
    const item = next[index]!;
    // Snapshots keep their order, so the same position nearly always holds the same torrent.
    let old: TorrentItem | undefined = previous[index];
    if (old?.id !== item.id) {
      byId ??= new Map(previous.map((entry) => [entry.id, entry]));
      old = byId.get(item.id);
    }
    const kept = old !== undefined && sameRecord(old, item) ? old : item;
    if (merged === undefined) {
      if (kept === previous[index]) continue;
      merged = previous.slice(0, index);
    }
    merged.push(kept);
  }
  if (merged !== undefined) return merged;
  return next.length === previous.length ? previous : previous.slice(0, next.length);
}

/**
 * The next details answer of a torrent, holding the previous answer's file list when
 * the files are the same, so that a list drawn from it need not be drawn again: the
 * details are asked again with every change of progress, while the files rarely change.
 */
export function keepUnchangedFiles(previous: TorrentDetails | null, next: TorrentDetails): TorrentDetails {
  if (!previous || previous.files === next.files || !sameRecord(previous.files, next.files)) return next;
  return { ...next, files: previous.files };
}
