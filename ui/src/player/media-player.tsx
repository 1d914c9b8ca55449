import { useEffect, useRef, useState } from "preact/hooks";
import {
  Captions,
  Expand,
  Film,
  ListVideo,
  LoaderCircle,
  Music,
  Pause,
  Play,
  RotateCcw,
  RotateCw,
  Shrink,
  Volume2,
  VolumeX,
  X,
} from "lucide-preact";
import type { TorrentDetails, TorrentFileEntry, TorrentItem } from "../bridge/contract";
import { mediaStreamUrl } from "../bridge/commands";
import { errorText, inShell } from "../bridge/ipc";
import { dragRegionAttribute, handleDragRegionMouseDown, isFullscreen, onWindowResize, setFullscreen } from "../bridge/shell";
import { modalLayer, useFocusTrap } from "../widgets/focus-trap";
import { fileExtension, mediaKind } from "../lib/file-kinds";
import { formatBytes, formatPlaybackTime } from "../lib/format";
import { matchSubtitles, subtitleLabel, srtToVtt } from "../lib/subtitles";
import { playableFiles } from "../lib/torrent-view";
import { drawWaveform } from "./waveform";

export interface PlayerTarget {
  item: TorrentItem;
  details: TorrentDetails;
  file: TorrentFileEntry;
  fileId: number;
}

interface MediaPlayerProps {
  target: PlayerTarget;
  onSelect: (file: TorrentFileEntry, fileId: number) => void;
  onResume: () => void;
  onClose: () => void;
}

interface Track {
  url: string;
  label: string;
}

const rates = [0.75, 1, 1.25, 1.5, 2];

const formatMessages = {
  video: "This video format or codec is not supported on this system.",
  audio: "This audio format or codec is not supported on this system.",
};

function buildAudioGraph(element: HTMLMediaElement) {
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = 256;
  analyser.smoothingTimeConstant = 0.82;
  const source = context.createMediaElementSource(element);
  source.connect(analyser);
  analyser.connect(context.destination);
  return { context, analyser };
}

/** Loads the subtitle tracks of a video; every object URL made is released when the inputs change. */
function useSubtitleTracks(target: PlayerTarget, isVideo: boolean): Track[] {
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

export function MediaPlayer({ target, onSelect, onResume, onClose }: MediaPlayerProps) {
  const { item, details, file, fileId } = target;
  const kind = mediaKind(file.name) ?? "video";
  const isVideo = kind === "video";
  const playlist = playableFiles(details.files);
  const position = playlist.findIndex((entry) => entry.fileId === fileId);

  const [sourceUrl, setSourceUrl] = useState("");
  const [selectedTrack, setSelectedTrack] = useState(-1);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [bufferedEnd, setBufferedEnd] = useState(0);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [rate, setRate] = useState(1);
  const [buffering, setBuffering] = useState(true);
  const [error, setError] = useState("");
  const [fullScreen, setFullScreenState] = useState(false);
  const [queueOpen, setQueueOpen] = useState(false);
  const [resumeAsked, setResumeAsked] = useState(false);
  // A torrent that was paused when the player opened gets no more pieces until play asks
  // for it to resume, so until then a wait for data offers play instead of a spinner
  // that would never end.
  const heldByPause = item.stats.state === "paused" && !resumeAsked;
  const tracks = useSubtitleTracks(target, isVideo);

  const backdropRef = useRef<HTMLDivElement>(null);
  useFocusTrap(backdropRef, modalLayer.player);
  const mediaRef = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const sectionRef = useRef<HTMLElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const graph = useRef<{ context: AudioContext; analyser: AnalyserNode } | null | undefined>(undefined);
  const live = useRef({ playing, fullScreen });
  live.current = { playing, fullScreen };

  useEffect(() => {
    let current = true;
    setSourceUrl("");
    setError("");
    setBuffering(true);
    setPlaying(false);
    setTime(0);
    setDuration(0);
    setBufferedEnd(0);
    setSelectedTrack(-1);
    mediaStreamUrl(item.id, fileId).then(
      (url) => current && setSourceUrl(url),
      (failure: unknown) => current && setError(errorText(failure)),
    );
    return () => {
      current = false;
    };
  }, [item.id, fileId]);

  useEffect(() => {
    const element = mediaRef.current;
    if (!element || !isVideo) return;
    Array.from(element.textTracks).forEach((track, index) => {
      track.mode = index === selectedTrack ? "showing" : "disabled";
    });
  }, [selectedTrack, tracks]);

  const ensureGraph = () => {
    if (isVideo || graph.current !== undefined || !mediaRef.current) return;
    try {
      graph.current = buildAudioGraph(mediaRef.current);
    } catch {
      graph.current = null;
    }
  };

  // Once the element is routed through the graph, a suspended context would play it
  // silently (a context made outside a click may start suspended), so it is resumed.
  const wakeGraph = () => {
    if (graph.current?.context.state === "suspended") graph.current.context.resume().catch(() => undefined);
  };

  useEffect(
    () => () => {
      void graph.current?.context.close();
    },
    [],
  );

  useEffect(() => {
    if (isVideo) return;
    let frame = 0;
    const draw = () => {
      if (canvasRef.current) drawWaveform(canvasRef.current, graph.current?.analyser ?? null, live.current.playing);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [isVideo, playing]);

  useEffect(() => {
    if (inShell) {
      const ask = () => isFullscreen().then(setFullScreenState, () => undefined);
      void ask();
      const registration = onWindowResize(() => void ask());
      return () => void registration.then((unlisten) => unlisten(), () => undefined);
    }
    const follow = () => setFullScreenState(document.fullscreenElement !== null);
    document.addEventListener("fullscreenchange", follow);
    return () => document.removeEventListener("fullscreenchange", follow);
  }, []);

  const bookkeeping = () => {
    const element = mediaRef.current;
    if (!element) return;
    setTime(element.currentTime || 0);
    setDuration(Number.isFinite(element.duration) ? element.duration : 0);
    const ranges = element.buffered;
    if (ranges && ranges.length > 0) setBufferedEnd(ranges.end(ranges.length - 1));
  };

  const endBufferingWhenReady = () => {
    if ((mediaRef.current?.readyState ?? 0) >= HTMLMediaElement.HAVE_FUTURE_DATA) setBuffering(false);
  };

  const play = () => {
    const element = mediaRef.current;
    if (!element) return;
    if (item.stats.state === "paused") {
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

  const fullScreenFailed = (failure: unknown) => setError(`Could not change full screen mode: ${errorText(failure)}`);

  const toggleFullScreen = async () => {
    try {
      if (inShell) {
        const next = !(await isFullscreen());
        await setFullscreen(next);
        setFullScreenState(next);
      } else if (document.fullscreenElement) {
        await document.exitFullscreen();
        setFullScreenState(false);
      } else {
        await sectionRef.current?.requestFullscreen();
        setFullScreenState(true);
      }
    } catch (failure) {
      fullScreenFailed(failure);
    }
  };

  // Leaving is asked for as such, not as a toggle, so a stored state that lags behind
  // the window can never turn Escape into entering full screen.
  const leaveFullScreen = async () => {
    if (inShell) await setFullscreen(false);
    else if (document.fullscreenElement) await document.exitFullscreen();
    setFullScreenState(false);
  };

  const close = () => {
    if (!inShell || live.current.fullScreen) leaveFullScreen().catch(() => undefined);
    onClose();
  };

  const toggleMute = () => setMuted((m) => !m);

  const keys = useRef<(event: KeyboardEvent) => void>(() => undefined);
  keys.current = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      if (live.current.fullScreen) {
        event.preventDefault();
        leaveFullScreen().catch(fullScreenFailed);
      } else close();
      return;
    }
    const focused = document.activeElement;
    if (focused instanceof HTMLInputElement || focused instanceof HTMLSelectElement) return;
    const key = event.key.toLowerCase();
    if (event.code === "Space") {
      event.preventDefault();
      togglePlay();
    } else if (event.key === "ArrowLeft") seekBy(-10);
    else if (event.key === "ArrowRight") seekBy(10);
    else if (key === "m") toggleMute();
    else if (key === "f" && isVideo) void toggleFullScreen();
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => keys.current(event);
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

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

  const mediaProps = {
    ref: mediaRef,
    src: sourceUrl || undefined,
    crossOrigin: "anonymous" as const,
    muted,
    autoPlay: true,
    preload: "metadata" as const,
    onLoadedMetadata: () => {
      bookkeeping();
      setBuffering(false);
    },
    onPlay: () => {
      ensureGraph();
      wakeGraph();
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
    onError: () => setError(formatMessages[kind]),
  };
  const percent = (value: number) => (duration > 0 ? `${(value / duration) * 100}%` : "0%");
  const classes = `media-player media-${kind}${fullScreen ? " is-fullscreen" : ""}`;

  return (
    <div
      ref={backdropRef}
      class="media-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={`Playing ${file.name}`}
      tabIndex={-1}
    >
      <section class={classes} ref={sectionRef}>
        <header class="media-head" {...dragRegionAttribute} onMouseDown={handleDragRegionMouseDown}>
          <span class="media-kind">
            {isVideo ? <Film size={13} /> : <Music size={13} />}
            {kind}
          </span>
          <div class="media-title">
            <strong>{file.name}</strong>
            <small>{item.name}</small>
          </div>
          <div class="media-head-actions" data-no-drag>
            {playlist.length > 1 && (
              <button
                type="button"
                class={queueOpen ? "media-queue-trigger active" : "media-queue-trigger"}
                aria-label="Show media queue"
                aria-expanded={queueOpen}
                onClick={() => setQueueOpen(!queueOpen)}
              >
                <ListVideo size={15} />
                {position + 1} of {playlist.length}
              </button>
            )}
            <button type="button" class="icon-button" aria-label="Close player" onClick={close}>
              <X size={18} />
            </button>
          </div>
        </header>
        <div class="media-stage">
          {isVideo ? (
            <video {...mediaProps} playsInline onClick={togglePlay} onDblClick={() => void toggleFullScreen()}>
              {tracks.map((track, index) => (
                <track
                  key={track.url}
                  kind="subtitles"
                  src={track.url}
                  srcLang={track.label.toLowerCase()}
                  label={track.label}
                  default={index === selectedTrack}
                />
              ))}
            </video>
          ) : (
            <div class="audio-visual">
              <div class="audio-orbit">
                <Music size={34} />
              </div>
              <canvas ref={canvasRef} aria-label="Live audio waveform" />
              <audio {...mediaProps} />
            </div>
          )}
          {error ? (
            <div class="media-error">
              <strong>Playback unavailable</strong>
              <span>{error}</span>
            </div>
          ) : buffering && !(heldByPause && sourceUrl) ? (
            <div class="media-buffering">
              <LoaderCircle size={26} class="spin" />
              {sourceUrl ? "Buffering pieces…" : "Preparing stream…"}
            </div>
          ) : (
            (!playing || buffering) && (
              <button type="button" class="media-stage-play" aria-label="Play" onClick={play}>
                <Play size={24} fill="currentColor" />
              </button>
            )
          )}
        </div>
        <div class="media-timeline">
          <i class="media-buffered" style={{ width: percent(bufferedEnd) }} />
          <i class="media-played" style={{ width: percent(time) }} />
          <input
            type="range"
            min={0}
            max={duration}
            step="0.01"
            value={Math.min(time, duration)}
            aria-label="Playback position"
            onInput={(event) => {
              const value = Number(event.currentTarget.value);
              if (mediaRef.current) mediaRef.current.currentTime = value;
              setTime(value);
            }}
          />
        </div>
        <div class="media-controls">
          <div class="media-control-group">
            <button type="button" class="media-control primary" aria-label={playing ? "Pause" : "Play"} onClick={togglePlay}>
              {playing ? <Pause size={15} /> : <Play size={15} />}
            </button>
            <button type="button" class="media-control" aria-label="Back 10 seconds" onClick={() => seekBy(-10)}>
              <RotateCcw size={15} />
              <small>10</small>
            </button>
            <button type="button" class="media-control" aria-label="Forward 10 seconds" onClick={() => seekBy(10)}>
              <RotateCw size={15} />
              <small>10</small>
            </button>
            <span class="media-time">
              {formatPlaybackTime(time)}
              <span>/</span>
              {formatPlaybackTime(duration)}
            </span>
          </div>
          <div class="media-control-group right">
            {isVideo && tracks.length > 0 && (
              <label class="media-select">
                <Captions size={14} />
                <select
                  aria-label="Subtitles"
                  value={selectedTrack}
                  onChange={(event) => setSelectedTrack(Number(event.currentTarget.value))}
                >
                  <option value={-1}>Off</option>
                  {tracks.map((track, index) => (
                    <option key={track.url} value={index}>
                      {track.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <label class="media-select rate">
              <select
                aria-label="Playback speed"
                value={rate}
                onChange={(event) => setRate(Number(event.currentTarget.value))}
              >
                {rates.map((value) => (
                  <option key={value} value={value}>
                    {value}×
                  </option>
                ))}
              </select>
            </label>
            <button type="button" class="media-control" aria-label={muted ? "Unmute" : "Mute"} onClick={toggleMute}>
              {muted ? <VolumeX size={15} /> : <Volume2 size={15} />}
            </button>
            <input
              type="range"
              class="media-volume"
              min={0}
              max={1}
              step={0.01}
              value={muted ? 0 : volume}
              aria-label="Volume"
              onInput={(event) => {
                const value = Number(event.currentTarget.value);
                setVolume(value);
                if (value > 0) setMuted(false);
              }}
            />
            {isVideo && (
              <button
                type="button"
                class="media-control"
                aria-label={fullScreen ? "Exit full screen" : "Full screen"}
                onClick={() => void toggleFullScreen()}
              >
                {fullScreen ? <Shrink size={15} /> : <Expand size={15} />}
              </button>
            )}
          </div>
        </div>
        {queueOpen && playlist.length > 1 && (
          <aside class="media-queue" aria-label="Media in this torrent">
            <header>
              <div>
                <strong>Media queue</strong>
                <small>{playlist.length} playable files</small>
              </div>
              <button type="button" class="icon-button" aria-label="Close media queue" onClick={() => setQueueOpen(false)}>
                <X size={15} />
              </button>
            </header>
            <div class="media-queue-list">
              {playlist.map((entry, index) => (
                <button
                  key={entry.fileId}
                  type="button"
                  class={entry.fileId === fileId ? "active" : undefined}
                  onClick={() => {
                    onSelect(entry.file, entry.fileId);
                    setQueueOpen(false);
                  }}
                >
                  <span class="media-queue-index">
                    {entry.fileId === fileId ? <Play size={10} fill="currentColor" /> : String(index + 1).padStart(2, "0")}
                  </span>
                  <span class="media-queue-name">
                    <strong>{entry.file.name}</strong>
                    <small>
                      {mediaKind(entry.file.name)} · {formatBytes(entry.file.length)}
                    </small>
                  </span>
                </button>
              ))}
            </div>
          </aside>
        )}
      </section>
    </div>
  );
}
