import { memo } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Check, Ellipsis, FolderOpen, LoaderCircle, Pause, Play, Trash2 } from "lucide-preact";
import type { TorrentId, TorrentItem } from "../bridge/contract";
import { revealItemInDir } from "../bridge/shell";
import { opensUpward, visibleSpan } from "../widgets/menu-placement";
import { formatBytes, statusLabel } from "../lib/format";
import { rowFigures, statusMarkClass } from "../lib/torrent-view";

export interface RowActions {
  onSelect: (id: TorrentId) => void;
  onPlay: (item: TorrentItem) => void;
  onPause: (id: TorrentId) => void;
  onResume: (id: TorrentId) => void;
  onRemove: (item: TorrentItem, deleteFiles: boolean) => void;
}

interface TorrentRowProps extends RowActions {
  item: TorrentItem;
  /** The row's place in the shown list, from 1, and the list's length, for assistive technology. */
  position: number;
  setSize: number;
  selected: boolean;
  mediaCount: number;
  opening: boolean;
}

/** The space between the menu's button and the menu, as the style sheet places it. */
const menuGap = 4;

function RowMenu({ item, onRemove }: { item: TorrentItem; onRemove: RowActions["onRemove"] }) {
  const [open, setOpen] = useState(false);
  const [upward, setUpward] = useState(false);
  const wrap = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  // Placed before it is first painted: below its button, or above it where the list's
  // visible part has no room below (the last rows of a long list), so that every entry
  // can be reached without scrolling.
  useLayoutEffect(() => {
    if (!open || !wrap.current || !menu.current) return;
    setUpward(
      opensUpward(wrap.current.getBoundingClientRect(), menu.current.offsetHeight, menuGap, visibleSpan(wrap.current)),
    );
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const closeOutside = (event: MouseEvent) => {
      if (!(event.target instanceof Node) || !wrap.current?.contains(event.target)) setOpen(false);
    };
    document.addEventListener("mousedown", closeOutside);
    return () => document.removeEventListener("mousedown", closeOutside);
  }, [open]);
  const copyMagnet = () => {
    navigator.clipboard.writeText(`magnet:?xt=urn:btih:${item.info_hash}`).catch(() => undefined);
  };
  // Clicks on the button and in the menu stop here, so that they never select the row.
  // The handler must be the wrapper's own function: Preact skips a handler for an element
  // mounted during the same click (the menu mounts during the click that opens it) and
  // marks that on the function, so a function shared with the menu would be skipped here.
  return (
    <div class="menu-wrap" ref={wrap} onClick={(event) => event.stopPropagation()}>
      <button
        type="button"
        class="icon-button row-action"
        aria-label="More torrent actions"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Ellipsis size={17} />
      </button>
      {open && (
        <div class={upward ? "context-menu upward" : "context-menu"} ref={menu}>
          <button type="button" onClick={() => revealItemInDir(item.output_folder).catch(() => undefined)}>
            <FolderOpen size={14} />
            Show in Folder
          </button>
          <button type="button" onClick={copyMagnet}>
            Copy magnet link
          </button>
          <hr />
          <button type="button" class="danger" onClick={() => onRemove(item, false)}>
            <Trash2 size={14} />
            Remove
          </button>
          <button type="button" class="danger" onClick={() => onRemove(item, true)}>
            Remove and delete files
          </button>
        </div>
      )}
    </div>
  );
}

function TorrentRowView(props: TorrentRowProps) {
  const { item, position, setSize, selected, mediaCount, opening, onSelect, onPlay, onPause, onResume, onRemove } = props;
  const { stats } = item;
  const figures = rowFigures(item);
  const name = item.name ? item.name : "Resolving metadata…";
  const seedingClass = figures.seeding ? " seeding" : "";
  // The seeding signals move only while data goes out, so that a list at rest runs
  // no animation.
  const sendingClass = figures.sending ? " sending" : "";
  return (
    <article
      class={selected ? "torrent-row selected" : "torrent-row"}
      aria-posinset={position}
      aria-setsize={setSize}
      tabIndex={0}
      onClick={() => onSelect(item.id)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && event.target === event.currentTarget) onSelect(item.id);
      }}
    >
      <div class="row-primary">
        <span class={`status-mark ${statusMarkClass(item)}${sendingClass}`} aria-hidden="true">
          {stats.finished && <Check size={14} />}
        </span>
        <div class="torrent-name">
          <strong>{name}</strong>
          <span>
            {statusLabel(item)} · {formatBytes(stats.total_bytes)}
          </span>
        </div>
      </div>
      <div class="row-progress">
        <div class={`progress-label${seedingClass}`}>
          <span>{figures.progressText}</span>
          <span>{figures.note}</span>
        </div>
        <div
          class={`progress-track${seedingClass}${sendingClass}`}
          role="progressbar"
          aria-label={figures.seeding ? `${item.name ?? ""} is seeding` : `${item.name ?? ""} download progress`}
          aria-valuenow={figures.percent}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <i style={{ width: `${figures.percent}%` }} />
        </div>
      </div>
      <div class={figures.seeding ? "row-speed uploading" : "row-speed"}>
        {figures.seeding ? "↑" : "↓"} {figures.live ? (figures.speedText ?? "—") : "—"}
      </div>
      <div class="row-play-slot">
        {mediaCount > 0 && (
          <button
            type="button"
            class="row-play"
            aria-label={`Play media from ${item.name ?? ""}`}
            disabled={opening}
            onClick={(event) => {
              event.stopPropagation();
              onPlay(item);
            }}
          >
            {opening ? <LoaderCircle size={13} class="spin" /> : <Play size={12} fill="currentColor" />}
            <span>{opening ? "Opening" : mediaCount > 1 ? `Play · ${mediaCount}` : "Play"}</span>
          </button>
        )}
      </div>
      <button
        type="button"
        class="icon-button row-action"
        aria-label={`${figures.live ? "Pause" : "Resume"} ${stats.finished ? "seeding" : "torrent"}`}
        onClick={(event) => {
          event.stopPropagation();
          (figures.live ? onPause : onResume)(item.id);
        }}
      >
        {figures.live ? <Pause size={15} /> : <Play size={15} />}
      </button>
      <RowMenu item={item} onRemove={onRemove} />
    </article>
  );
}

/** One torrent of the list; drawn again only when its own props change. */
export const TorrentRow = memo(TorrentRowView);
