// Pure rules of the create dialog's tracker editor and paths.

/** Tracker URLs from the editor: cut at line breaks and commas, trimmed, blanks and repeats dropped. */
export function parseTrackerList(text: string): string[] {
  const seen = new Set<string>();
  for (const piece of text.split(/[\r\n,]+/)) {
    const entry = piece.trim();
    if (entry !== "") seen.add(entry);
  }
  return [...seen];
}

/** The last non-empty component of a path, or undefined when there is none. */
export function pathName(path: string): string | undefined {
  return path.split("/").filter((part) => part !== "").pop();
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

/** Public announce URLs that "Fill popular" puts into the editor. */
export const popularTrackers = [
  "udp://tracker.opentrackr.org:1337/announce",
  "udp://open.demonii.com:1337/announce",
  "udp://open.stealth.si:80/announce",
  "udp://tracker.torrent.eu.org:451/announce",
  "udp://exodus.desync.com:6969/announce",
  "udp://tracker.openbittorrent.com:6969/announce",
  "udp://explodie.org:6969/announce",
  "udp://tracker.theoks.net:6969/announce",
  "udp://tracker.tiny-vps.com:6969/announce",
  "udp://tracker.dler.org:6969/announce",
  "udp://tracker1.bt.moack.co.kr:80/announce",
  "udp://tracker.moeking.me:6969/announce",
  "udp://opentracker.io:6969/announce",
  "udp://tracker.bittor.pw:1337/announce",
  "udp://retracker01-msk-virt.corbina.net:80/announce",
];
