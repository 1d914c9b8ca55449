import type { RefObject } from "preact";
import { memo } from "preact/compat";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { CirclePlay, Copy, Folder, Pause, Play, X } from "lucide-preact";
import type { TorrentDetails, TorrentFileEntry, TorrentId, TorrentItem } from "../bridge/contract";
import { getTorrentDetails } from "../bridge/commands";
import { FolderPath } from "../widgets/folder-path";
import { TabStrip } from "../widgets/tab-strip";
import { WindowedList } from "../widgets/windowed-list";
import { mediaKind } from "../lib/file-kinds";
import { formatBytes, progressPercent, statusLabel } from "../lib/format";
import { keepUnchangedFiles } from "../lib/torrent-view";

type DetailTab = "files" | "trackers" | "peers";
const tabs: readonly DetailTab[] = ["files", "trackers", "peers"];

interface DetailPanelProps {
  item: TorrentItem;
  onClose: () => void;
  onPlayFile: (details: TorrentDetails, file: TorrentFileEntry, fileId: number) => void;
  onPause: (id: TorrentId) => void;
  onResume: (id: TorrentId) => void;
}

/**
 * Keeps the details of the shown torrent, asked again with every change of its progress;
 * an answer whose files are the same as the shown ones keeps the shown file list.
 */
function useTorrentDetails(item: TorrentItem): TorrentDetails | null {
  const [answer, setAnswer] = useState<{ id: TorrentId; details: TorrentDetails | null } | null>(null);
  const shownId = useRef(item.id);
  shownId.current = item.id;
  const { progress_bytes, uploaded_bytes, state } = item.stats;
  useEffect(() => {
    const askedFor = item.id;
    getTorrentDetails(askedFor).then(
      (details) => {
        if (shownId.current !== askedFor) return;
        setAnswer((current) => ({
          id: askedFor,
          details: keepUnchangedFiles(current?.id === askedFor ? current.details : null, details),
        }));
      },
      () => {
        if (shownId.current === askedFor) setAnswer({ id: askedFor, details: null });
      },
    );
  }, [item.id, progress_bytes, uploaded_bytes, state]);
  // Another torrent's details never show, not even for the one drawing before its answer.
  return answer && answer.id === item.id ? answer.details : null;
}

/** The height of a file's line as the style sheet draws it (its minimum height). */
const fileLineHeight = 34;

const fileKey = (file: TorrentFileEntry, fileId: number) => `${fileId}:${file.name}`;

interface FilesTabProps {
  files: TorrentFileEntry[] | null;
  /** The panel's scrolling area, which holds the tab below the torrent's figures. */
  scroller: RefObject<HTMLElement>;
  onPlay: (file: TorrentFileEntry, fileId: number) => void;
}

// Drawn again only when the file list itself changes, not with every snapshot or answer.
const FilesTab = memo(function FilesTab({ files, scroller, onPlay }: FilesTabProps) {
  if (!files) return <p class="muted">Loading files…</p>;
  // Where some files have a play button, the others keep its place, so that every name
  // starts at the same edge.
  const anyPlayable = files.some((file) => mediaKind(file.name) !== null);
  return (
    <WindowedList
      role="list"
      aria-label="Files"
      slotRole="listitem"
      scrollParent={scroller}
      items={files}
      keyOf={fileKey}
      rowHeight={fileLineHeight}
      renderRow={(file, fileId) => {
        const playable = mediaKind(file.name) !== null;
        return (
          <div class={playable ? "detail-file playable" : "detail-file"}>
            {!playable && anyPlayable && <span class="file-play-space" aria-hidden="true" />}
            {playable && (
              <button
                type="button"
                class="file-play"
                aria-label={`Play ${file.name}`}
                disabled={!file.included}
                onClick={() => onPlay(file, fileId)}
              >
                <CirclePlay size={15} />
              </button>
            )}
            <span class="detail-file-name" title={file.name}>
              {file.name}
            </span>
            <span class="detail-file-size">{formatBytes(file.length)}</span>
          </div>
        );
      }}
    />
  );
});

function TrackersTab({ details }: { details: TorrentDetails | null }) {
  if (!details || details.trackers.length === 0) {
    return <p class="muted">Tracker details are not available yet.</p>;
  }
  return (
    <>
      {details.trackers.map((url, index) => (
        <div key={`${index}:${url}`} class="detail-file">
          <span class="detail-file-name">{url}</span>
        </div>
      ))}
    </>
  );
}

function PeersTab({ details }: { details: TorrentDetails | null }) {
  const summary = details?.peer_summary;
  const lines: [string, number][] = [
    ["Connected", summary?.connected ?? 0],
    ["Connecting", summary?.connecting ?? 0],
    ["Queued", summary?.queued ?? 0],
    ["Known peers", summary?.known ?? 0],
  ];
  return (
    <>
      {lines.map(([label, value]) => (
        <div key={label} class="detail-file">
          <span class="detail-file-name">{label}</span>
          <span class="detail-file-size">{value}</span>
        </div>
      ))}
    </>
  );
}

export function DetailPanel({ item, onClose, onPlayFile, onPause, onResume }: DetailPanelProps) {
  const [tab, setTab] = useState<DetailTab>("files");
  const details = useTorrentDetails(item);
  const scroller = useRef<HTMLDivElement>(null);
  // The files' play buttons stay the same across renders; a click reads the latest details.
  const latest = useRef({ details, onPlayFile });
  latest.current = { details, onPlayFile };
  const playFile = useCallback((file: TorrentFileEntry, fileId: number) => {
    const shown = latest.current.details;
    if (shown) latest.current.onPlayFile(shown, file, fileId);
  }, []);
  const { stats } = item;
  const percent = progressPercent(stats.progress_bytes, stats.total_bytes);
  const ratio = stats.progress_bytes === 0 ? "0.00" : (stats.uploaded_bytes / stats.progress_bytes).toFixed(2);
  const figures: [string, string | number][] = [
    ["Downloaded", formatBytes(stats.progress_bytes)],
    ["Uploaded", formatBytes(stats.uploaded_bytes)],
    ["Download", stats.live?.download_speed.human_readable ?? "—"],
    ["Upload", stats.live?.upload_speed.human_readable ?? "—"],
    ["Remaining", stats.live?.time_remaining?.human_readable ?? "—"],
    ["Ratio", ratio],
    ["Connected", details?.peer_summary.connected ?? 0],
    ["Known peers", details?.peer_summary.known ?? 0],
  ];
  const paused = stats.state === "paused";
  const copyLocation = () => {
    navigator.clipboard.writeText(item.output_folder).catch(() => undefined);
  };
  return (
    <aside class="detail-panel" aria-label="Torrent details">
      <header class="detail-head">
        <span class="eyebrow">Torrent details</span>
        <button type="button" class="icon-button" aria-label="Close details" onClick={onClose}>
          <X size={17} />
        </button>
      </header>
      <div class="detail-scroll" ref={scroller}>
        <h2>{item.name}</h2>
        <p class="detail-hash">{item.info_hash}</p>
        <div class="detail-progress-label">
          <span>
            <strong>{percent.toFixed(1)}</strong>%
          </span>
          <span>{statusLabel(item)}</span>
        </div>
        <div class="progress-track large">
          <i style={{ width: `${percent}%` }} />
        </div>
        <dl class="stats-grid">
          {figures.map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
        <div class="location-block">
          <Folder size={15} />
          <div>
            <small>Save location</small>
            <FolderPath path={item.output_folder} />
          </div>
          <button type="button" class="icon-button" aria-label="Copy save location" onClick={copyLocation}>
            <Copy size={14} />
          </button>
        </div>
        <div class="detail-tabs" role="tablist">
          <TabStrip items={tabs} current={tab} onSelect={setTab} role="tab" />
        </div>
        <div class="detail-tab-content">
          {tab === "files" && <FilesTab files={details?.files ?? null} scroller={scroller} onPlay={playFile} />}
          {tab === "trackers" && <TrackersTab details={details} />}
          {tab === "peers" && <PeersTab details={details} />}
        </div>
      </div>
      <footer class="detail-footer">
        {paused ? (
          <button type="button" class="button full" onClick={() => onResume(item.id)}>
            <Play size={14} />
            {stats.finished ? "Resume seeding" : "Resume"}
          </button>
        ) : (
          <button type="button" class="button full" onClick={() => onPause(item.id)}>
            <Pause size={14} />
            {stats.finished ? "Pause seeding" : "Pause"}
          </button>
        )}
      </footer>
    </aside>
  );
}
