import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";
import type { TorrentId } from "../bridge/contract";
import { mediaStreamUrl } from "../bridge/commands";
import { fileExtension } from "../lib/file-kinds";
import { matchSubtitles, subtitleLabel, srtToVtt } from "../lib/subtitles";
import type { PlayerTarget } from "./player-target";

export interface Track {
  url: string;
  label: string;
}

/** Loads the subtitle tracks of a video; every object URL made is released when the inputs change. */
export function useSubtitleTracks(target: PlayerTarget, isVideo: boolean): Track[] {
  const [tracks, setTracks] = useState<Track[]>([]);
  const candidates = isVideo ? matchSubtitles(target.details.files, target.file) : [];
  const key = candidates.map((c) => c.fileId).join(",");
  const torrentId = target.item.id;
  useEffect(() => {
    if (candidates.length === 0) return;
    let current = true;
    const made: string[] = [];
    const release = () => made.splice(0).forEach((url) => URL.revokeObjectURL(url));
    // Every load is waited for, also after one failed, so that no object URL made
    // later is left behind unreleased.
    void Promise.allSettled(
      candidates.map(async ({ file, fileId }) => {
        const response = await fetch(await mediaStreamUrl(torrentId, fileId));
        if (!response.ok) throw new Error(`Could not load ${file.name}`);
        const text = await response.text();
        const vtt = fileExtension(file.name) === "srt" ? srtToVtt(text) : text;
        const url = URL.createObjectURL(new Blob([vtt], { type: "text/vtt" }));
        made.push(url);
        return { url, label: subtitleLabel(file.name) };
      }),
    ).then((outcomes) => {
      const loaded = outcomes.flatMap((outcome) => (outcome.status === "fulfilled" ? [outcome.value] : []));
      // One subtitle that cannot be loaded drops them all, without a message.
      if (current && loaded.length === outcomes.length) setTracks(loaded);
      else release();
    });
    return () => {
      current = false;
      release();
      setTracks([]);
    };
  }, [isVideo, key, torrentId]);
  return tracks;
}

/**
 * The subtitle track shown (-1 for none): none again with every new file, and the
 * element's text tracks follow the choice.
 */
export function useSubtitleChoice(
  mediaRef: RefObject<HTMLMediaElement>,
  isVideo: boolean,
  tracks: Track[],
  torrentId: TorrentId,
  fileId: number,
) {
  const [selectedTrack, setSelectedTrack] = useState(-1);
  useEffect(() => setSelectedTrack(-1), [torrentId, fileId]);
  useEffect(() => {
    const element = mediaRef.current;
    if (!element || !isVideo) return;
    Array.from(element.textTracks).forEach((track, index) => {
      track.mode = index === selectedTrack ? "showing" : "disabled";
    });
  }, [selectedTrack, tracks]);
  return [selectedTrack, setSelectedTrack] as const;
}
