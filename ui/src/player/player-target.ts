import type { TorrentDetails, TorrentFileEntry, TorrentItem } from "../bridge/contract";

/** The file the player plays, with the torrent it belongs to. */
export interface PlayerTarget {
  item: TorrentItem;
  details: TorrentDetails;
  file: TorrentFileEntry;
  fileId: number;
}
