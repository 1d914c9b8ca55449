// Small builders of the engine's records for page tests.
import type {
  LiveTransferStats,
  Settings,
  TorrentDetails,
  TorrentFileEntry,
  TorrentItem,
  TransferStats,
} from "../../src/bridge/contract";
import { browserPreviewSettings } from "../../src/app/preview-settings";

export function liveStats(down: string, up: string, remaining: string | null): LiveTransferStats {
  return {
    snapshot: {
      downloaded_and_checked_bytes: 0,
      fetched_bytes: 0,
      uploaded_bytes: 0,
      downloaded_and_checked_pieces: 0,
      total_piece_download_ms: 0,
      peer_stats: { queued: 0, connecting: 0, live: 0, seen: 0, dead: 0, not_needed: 0, steals: 0 },
    },
    average_piece_download_time: null,
    download_speed: { mbps: 1, human_readable: down },
    upload_speed: { mbps: 1, human_readable: up },
    time_remaining: remaining === null ? null : { duration: { secs: 1, nanos: 0 }, human_readable: remaining },
  };
}

export function torrent(id: number, name: string | null, stats: Partial<TransferStats> = {}): TorrentItem {
  return {
    display_status: "downloading",
    id,
    info_hash: id.toString(16).padStart(40, "0"),
    name,
    output_folder: "/data/downloads",
    stats: {
      state: "live",
      file_progress: [],
      error: null,
      progress_bytes: 0,
      uploaded_bytes: 0,
      total_bytes: 1000,
      finished: false,
      live: liveStats("1.00 MiB/s", "0.10 MiB/s", "5m 0s"),
      ...stats,
    },
  };
}

export function fileEntry(name: string, length: number, included = true): TorrentFileEntry {
  return {
    name,
    components: name.split("/"),
    length,
    included,
    attributes: { symlink: false, hidden: false, padding: false, executable: false },
  };
}

export function detailsOf(item: TorrentItem, files: TorrentFileEntry[], extra: Partial<TorrentDetails> = {}): TorrentDetails {
  return {
    id: item.id,
    info_hash: item.info_hash,
    name: item.name,
    output_folder: item.output_folder,
    files,
    stats: item.stats,
    peer_summary: { connected: 3, connecting: 1, queued: 2, known: 9 },
    peers: [],
    trackers: [],
    ...extra,
  };
}

export const testSettings: Settings = {
  ...browserPreviewSettings,
  downloadLocation: "/data/downloads",
  appearance: "light",
};
