import { ListVideo, Play, X } from "lucide-preact";
import type { TorrentFileEntry } from "../bridge/contract";
import { mediaKind } from "../lib/file-kinds";
import { formatBytes } from "../lib/format";
import type { PlayableFile } from "../lib/torrent-view";

interface QueueTriggerProps {
  open: boolean;
  position: number;
  count: number;
  onToggle: () => void;
}

/** The header's button that shows the queue, with the place of the file played in it. */
export function QueueTrigger({ open, position, count, onToggle }: QueueTriggerProps) {
  return (
    <button
      type="button"
      class={open ? "media-queue-trigger active" : "media-queue-trigger"}
      aria-label="Show media queue"
      aria-expanded={open}
      onClick={onToggle}
    >
      <ListVideo size={15} />
      {position + 1} of {count}
    </button>
  );
}

interface MediaQueueProps {
  playlist: PlayableFile[];
  fileId: number;
  onSelect: (file: TorrentFileEntry, fileId: number) => void;
  onClose: () => void;
}

/** The torrent's playable files; choosing one plays it and closes the queue. */
export function MediaQueue({ playlist, fileId, onSelect, onClose }: MediaQueueProps) {
  return (
    <aside class="media-queue" aria-label="Media in this torrent">
      <header>
        <div>
          <strong>Media queue</strong>
          <small>{playlist.length} playable files</small>
        </div>
        <button type="button" class="icon-button" aria-label="Close media queue" onClick={onClose}>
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
              onClose();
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
  );
}
