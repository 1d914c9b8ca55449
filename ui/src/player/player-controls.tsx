import { Captions, Expand, Pause, Play, RotateCcw, RotateCw, Shrink, Volume2, VolumeX } from "lucide-preact";
import { formatPlaybackTime } from "../lib/format";
import type { Track } from "./use-subtitle-tracks";
import type { MediaElement } from "./use-media-element";

const rates = [0.75, 1, 1.25, 1.5, 2];

/** The position bar: what is buffered, what is played, and the slider that seeks. */
export function PlayerTimeline({ media }: { media: MediaElement }) {
  const { time, duration, bufferedEnd } = media;
  const percent = (value: number) => (duration > 0 ? `${(value / duration) * 100}%` : "0%");
  return (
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
        onInput={(event) => media.seekTo(Number(event.currentTarget.value))}
      />
    </div>
  );
}

interface PlayerControlsProps {
  media: MediaElement;
  isVideo: boolean;
  tracks: Track[];
  selectedTrack: number;
  onSelectTrack: (index: number) => void;
  fullScreen: boolean;
  onToggleFullScreen: () => void;
}

/** Play, seek and time on the left; subtitles, speed, volume and full screen on the right. */
export function PlayerControls(props: PlayerControlsProps) {
  const { media, isVideo, tracks, selectedTrack, fullScreen } = props;
  const { playing, muted } = media;
  return (
    <div class="media-controls">
      <div class="media-control-group">
        <button type="button" class="media-control primary" aria-label={playing ? "Pause" : "Play"} onClick={media.togglePlay}>
          {playing ? <Pause size={15} /> : <Play size={15} />}
        </button>
        <button type="button" class="media-control" aria-label="Back 10 seconds" onClick={() => media.seekBy(-10)}>
          <RotateCcw size={15} />
          <small>10</small>
        </button>
        <button type="button" class="media-control" aria-label="Forward 10 seconds" onClick={() => media.seekBy(10)}>
          <RotateCw size={15} />
          <small>10</small>
        </button>
        <span class="media-time">
          {formatPlaybackTime(media.time)}
          <span>/</span>
          {formatPlaybackTime(media.duration)}
        </span>
      </div>
      <div class="media-control-group right">
        {isVideo && tracks.length > 0 && (
          <label class="media-select">
            <Captions size={14} />
            <select
              aria-label="Subtitles"
              value={selectedTrack}
              onChange={(event) => props.onSelectTrack(Number(event.currentTarget.value))}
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
            value={media.rate}
            onChange={(event) => media.setRate(Number(event.currentTarget.value))}
          >
            {rates.map((value) => (
              <option key={value} value={value}>
                {value}×
              </option>
            ))}
          </select>
        </label>
        <button type="button" class="media-control" aria-label={muted ? "Unmute" : "Mute"} onClick={media.toggleMute}>
          {muted ? <VolumeX size={15} /> : <Volume2 size={15} />}
        </button>
        <input
          type="range"
          class="media-volume"
          min={0}
          max={1}
          step={0.01}
          value={muted ? 0 : media.volume}
          aria-label="Volume"
          onInput={(event) => media.changeVolume(Number(event.currentTarget.value))}
        />
        {isVideo && (
          <button
            type="button"
            class="media-control"
            aria-label={fullScreen ? "Exit full screen" : "Full screen"}
            onClick={props.onToggleFullScreen}
          >
            {fullScreen ? <Shrink size={15} /> : <Expand size={15} />}
          </button>
        )}
      </div>
    </div>
  );
}
