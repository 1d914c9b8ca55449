import { useRef, useState } from "preact/hooks";
import { Film, LoaderCircle, Music, Play, X } from "lucide-preact";
import type { TorrentFileEntry } from "../bridge/contract";
import { inShell } from "../bridge/ipc";
import { dragRegionAttribute, handleDragRegionMouseDown } from "../bridge/shell";
import { mediaKind } from "../lib/file-kinds";
import { playableFiles } from "../lib/torrent-view";
import { modalLayer, useFocusTrap } from "../widgets/focus-trap";
import { useWaveform } from "./audio-graph";
import { MediaQueue, QueueTrigger } from "./media-queue";
import { PlayerControls, PlayerTimeline } from "./player-controls";
import type { PlayerTarget } from "./player-target";
import { useFullScreen } from "./use-full-screen";
import { useMediaElement, type MediaElement } from "./use-media-element";
import { usePlayerKeys } from "./use-player-keys";
import { useSubtitleChoice, useSubtitleTracks } from "./use-subtitle-tracks";

export type { PlayerTarget } from "./player-target";

interface MediaPlayerProps {
  target: PlayerTarget;
  onSelect: (file: TorrentFileEntry, fileId: number) => void;
  onResume: () => void;
  onClose: () => void;
}

/** Over the stage: the failure, the wait for data, or the play button while nothing plays. */
function StageNote({ media }: { media: MediaElement }) {
  const { error, buffering, heldByPause, sourceUrl, playing } = media;
  if (error) {
    return (
      <div class="media-error">
        <strong>Playback unavailable</strong>
        <span>{error}</span>
      </div>
    );
  }
  if (buffering && !(heldByPause && sourceUrl)) {
    return (
      <div class="media-buffering">
        <LoaderCircle size={26} class="spin" />
        {sourceUrl ? "Buffering pieces…" : "Preparing stream…"}
      </div>
    );
  }
  if (playing && !buffering) return null;
  return (
    <button type="button" class="media-stage-play" aria-label="Play" onClick={media.play}>
      <Play size={24} fill="currentColor" />
    </button>
  );
}

export function MediaPlayer({ target, onSelect, onResume, onClose }: MediaPlayerProps) {
  const { item, details, file, fileId } = target;
  const kind = mediaKind(file.name) ?? "video";
  const isVideo = kind === "video";
  const playlist = playableFiles(details.files);
  const position = playlist.findIndex((entry) => entry.fileId === fileId);
  const [queueOpen, setQueueOpen] = useState(false);

  const backdropRef = useRef<HTMLDivElement>(null);
  useFocusTrap(backdropRef, modalLayer.player);
  const sectionRef = useRef<HTMLElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const tracks = useSubtitleTracks(target, isVideo);
  const paused = item.stats.state === "paused";
  const media = useMediaElement({ torrentId: item.id, fileId, kind, paused, onResume });
  useWaveform(canvasRef, media.graph, isVideo, media.playing);
  const [selectedTrack, setSelectedTrack] = useSubtitleChoice(media.mediaRef, isVideo, tracks, item.id, fileId);
  const { fullScreen, toggleFullScreen, leaveFullScreen, fullScreenFailed } = useFullScreen(sectionRef, media.setError);

  const close = () => {
    if (!inShell || fullScreen) leaveFullScreen().catch(() => undefined);
    onClose();
  };
  const { togglePlay, seekBy, toggleMute } = media;
  usePlayerKeys({
    isVideo,
    fullScreen,
    leaveFullScreen,
    fullScreenFailed,
    toggleFullScreen,
    close,
    togglePlay,
    seekBy,
    toggleMute,
  });

  return (
    <div
      ref={backdropRef}
      class="media-backdrop"
      role="dialog"
      aria-modal="true"
      aria-label={`Playing ${file.name}`}
      tabIndex={-1}
    >
      <section class={`media-player media-${kind}${fullScreen ? " is-fullscreen" : ""}`} ref={sectionRef}>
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
              <QueueTrigger
                open={queueOpen}
                position={position}
                count={playlist.length}
                onToggle={() => setQueueOpen(!queueOpen)}
              />
            )}
            <button type="button" class="icon-button" aria-label="Close player" onClick={close}>
              <X size={18} />
            </button>
          </div>
        </header>
        <div class="media-stage">
          {isVideo ? (
            <video {...media.elementProps} playsInline onClick={togglePlay} onDblClick={() => void toggleFullScreen()}>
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
              <audio {...media.elementProps} />
            </div>
          )}
          <StageNote media={media} />
        </div>
        <PlayerTimeline media={media} />
        <PlayerControls
          media={media}
          isVideo={isVideo}
          tracks={tracks}
          selectedTrack={selectedTrack}
          onSelectTrack={setSelectedTrack}
          fullScreen={fullScreen}
          onToggleFullScreen={() => void toggleFullScreen()}
        />
        {queueOpen && playlist.length > 1 && (
          <MediaQueue playlist={playlist} fileId={fileId} onSelect={onSelect} onClose={() => setQueueOpen(false)} />
        )}
      </section>
    </div>
  );
}
