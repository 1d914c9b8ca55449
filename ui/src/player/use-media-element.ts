import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type { TorrentId } from "../bridge/contract";
import { mediaStreamUrl } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { useAudioGraph } from "./audio-graph";

const formatMessages = {
  video: "This video format or codec is not supported on this system.",
  audio: "This audio format or codec is not supported on this system.",
};

interface MediaSource {
  torrentId: TorrentId;
  fileId: number;
  kind: "video" | "audio";
  /** Whether the torrent was paused; play then asks for it to resume, once. */
  paused: boolean;
  onResume: () => void;
}

interface ElementReports {
  setTime: (seconds: number) => void;
  setDuration: (seconds: number) => void;
  setBufferedEnd: (seconds: number) => void;
  setBuffering: (buffering: boolean) => void;
  setPlaying: (playing: boolean) => void;
  onPlay: () => void;
  onError: () => void;
}

/** The element's events, as the player's state they change. */
function elementEvents(mediaRef: RefObject<HTMLMediaElement>, report: ElementReports) {
  const { setBuffering, setPlaying } = report;
  const bookkeeping = () => {
    const element = mediaRef.current;
    if (!element) return;
    report.setTime(element.currentTime || 0);
    report.setDuration(Number.isFinite(element.duration) ? element.duration : 0);
    const ranges = element.buffered;
    if (ranges && ranges.length > 0) report.setBufferedEnd(ranges.end(ranges.length - 1));
  };
  const endBufferingWhenReady = () => {
    if ((mediaRef.current?.readyState ?? 0) >= HTMLMediaElement.HAVE_FUTURE_DATA) setBuffering(false);
  };
  return {
    onLoadedMetadata: () => {
      bookkeeping();
      setBuffering(false);
    },
    onPlay: () => {
      report.onPlay();
      setPlaying(true);
      setBuffering(false);
    },
    onPause: () => setPlaying(false),
    onWaiting: () => setBuffering(true),
    onCanPlay: () => setBuffering(false),
    // A wait is not always followed by "canplay": the element may go on with "playing",
    // "seeked" or time that simply moves on, and each of those ends the buffering note.
    onPlaying: () => setBuffering(false),
    onSeeked: endBufferingWhenReady,
    onTimeUpdate: () => {
      bookkeeping();
      if (!mediaRef.current?.paused) endBufferingWhenReady();
    },
    onProgress: bookkeeping,
    onError: report.onError,
  };
}

/**
 * The media element of the player and what it reports: the stream it plays, where it
 * is, what it has buffered, whether it plays or waits, its volume, rate and failure.
 */
export function useMediaElement({ torrentId, fileId, kind, paused, onResume }: MediaSource) {
  const isVideo = kind === "video";
  const [sourceUrl, setSourceUrl] = useState("");
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [bufferedEnd, setBufferedEnd] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [rate, setRate] = useState(1);
  const [buffering, setBuffering] = useState(true);
  const [error, setError] = useState("");
  const [resumeAsked, setResumeAsked] = useState(false);
  const mediaRef = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const { graph, ensureGraph, wakeGraph } = useAudioGraph(mediaRef, isVideo);

  useEffect(() => {
    let current = true;
    setSourceUrl("");
    setError("");
    setBuffering(true);
    setPlaying(false);
    setTime(0);
    setDuration(0);
    setBufferedEnd(0);
    mediaStreamUrl(torrentId, fileId).then(
      (url) => current && setSourceUrl(url),
      (failure: unknown) => current && setError(errorText(failure)),
    );
    return () => {
      current = false;
    };
  }, [torrentId, fileId]);

  useEffect(() => {
    if (mediaRef.current) mediaRef.current.volume = volume;
  }, [volume, sourceUrl]);
  useEffect(() => {
    const element = mediaRef.current;
    if (!element) return;
    // Loading a new source resets the rate to the default one, so both are set.
    element.defaultPlaybackRate = rate;
    element.playbackRate = rate;
  }, [rate, sourceUrl]);

  const play = () => {
    const element = mediaRef.current;
    if (!element) return;
    if (paused) {
      onResume();
      setResumeAsked(true);
    }
    ensureGraph();
    wakeGraph();
    element.play().catch((failure: unknown) => setError(errorText(failure)));
  };

  const togglePlay = () => {
    if (mediaRef.current && !mediaRef.current.paused) mediaRef.current.pause();
    else play();
  };

  const seekBy = (seconds: number) => {
    const element = mediaRef.current;
    if (!element) return;
    const end = Number.isFinite(element.duration) ? element.duration : 0;
    element.currentTime = Math.min(end, Math.max(0, element.currentTime + seconds));
  };

  const seekTo = (seconds: number) => {
    if (mediaRef.current) mediaRef.current.currentTime = seconds;
    setTime(seconds);
  };

  const elementProps = {
    ref: mediaRef,
    src: sourceUrl || undefined,
    crossOrigin: "anonymous" as const,
    muted,
    autoPlay: true,
    preload: "metadata" as const,
    ...elementEvents(mediaRef, {
      setTime,
      setDuration,
      setBufferedEnd,
      setBuffering,
      setPlaying,
      onPlay: () => {
        ensureGraph();
        wakeGraph();
      },
      onError: () => setError(formatMessages[kind]),
    }),
  };

  return {
    mediaRef, elementProps, graph, sourceUrl, error, setError,
    playing, time, duration, bufferedEnd, volume, muted, rate, buffering,
    // A torrent that was paused when the player opened gets no more pieces until play
    // asks for it to resume, so until then a wait for data offers play instead of a
    // spinner that would never end.
    heldByPause: paused && !resumeAsked,
    play,
    togglePlay,
    seekBy,
    seekTo,
    setRate,
    toggleMute: () => setMuted((m) => !m),
    changeVolume: (value: number) => {
      setVolume(value);
      if (value > 0) setMuted(false);
    },
  };
}

export type MediaElement = ReturnType<typeof useMediaElement>;
