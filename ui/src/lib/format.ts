// Pure formatters of sizes, progress, status words and clock times.
import type { TorrentItem } from "../bridge/contract";

const byteUnits = ["B", "KB", "MB", "GB", "TB"] as const;

/** A byte count as "1023 B", "2 KB", "953.7 MB"; anything not positive is "0 B". */
export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return "0 B";
  // Counting powers instead of taking a logarithm keeps exact powers of 1024 exact.
  let index = 0;
  while (index < byteUnits.length - 1 && value >= 1024 ** (index + 1)) index += 1;
  const scaled = value / 1024 ** index;
  return `${scaled.toFixed(index < 2 ? 0 : 1)} ${byteUnits[index]}`;
}

/** Done over total as a percentage, clamped to 0..100; 0 without a total. */
export function progressPercent(done: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.max(0, (done / total) * 100));
}

/** The status word of a torrent, from whether it is finished and its transfer state. */
export function statusLabel(item: Pick<TorrentItem, "stats">): string {
  const { finished, state } = item.stats;
  if (finished) {
    if (state === "live") return "Seeding";
    if (state === "paused") return "Seeding paused";
    return "Completed";
  }
  if (state === "live") return "Downloading";
  if (state === "paused") return "Paused";
  if (state === "initializing") return "Preparing";
  return "Needs attention";
}

const twoDigits = (n: number) => String(n).padStart(2, "0");

/** A media position in seconds as "1:05" or "1:02:05"; unknown or negative is "0:00". */
export function formatPlaybackTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const secs = Math.floor(seconds % 60);
  return hours > 0 ? `${hours}:${twoDigits(minutes)}:${twoDigits(secs)}` : `${minutes}:${twoDigits(secs)}`;
}
