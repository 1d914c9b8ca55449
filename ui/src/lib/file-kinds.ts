// What kind of file a torrent entry is, judged by its extension.

export const audioExtensions = ["aac", "aiff", "alac", "flac", "m4a", "mp3", "oga", "ogg", "opus", "wav"];
export const videoExtensions = ["m4v", "mkv", "mov", "mp4", "ogv", "webm"];
export const subtitleExtensions = ["srt", "vtt"];

export type MediaKind = "audio" | "video";

/** The text after the last "." in lower case; a name without "." is taken whole. */
export function fileExtension(name: string): string {
  return name.slice(name.lastIndexOf(".") + 1).toLowerCase();
}

/** "audio", "video", or null for a file the player cannot show. */
export function mediaKind(name: string): MediaKind | null {
  const extension = fileExtension(name);
  if (audioExtensions.includes(extension)) return "audio";
  if (videoExtensions.includes(extension)) return "video";
  return null;
}

export function isSubtitleFile(name: string): boolean {
  return subtitleExtensions.includes(fileExtension(name));
}
