import type { TorrentDetails, TorrentId, TorrentItem } from "../bridge/contract";
import { playableFiles } from "../lib/torrent-view";
import { TorrentRow, type RowActions } from "./torrent-row";

interface TorrentListProps extends RowActions {
  torrents: TorrentItem[];
  selectedTorrentId: TorrentId | null;
  detailsById: ReadonlyMap<TorrentId, TorrentDetails | null>;
  openingMediaId: TorrentId | null;
}

export function TorrentList({ torrents, selectedTorrentId, detailsById, openingMediaId, ...actions }: TorrentListProps) {
  return (
    <section class="torrent-list" aria-label="Torrents">
      {torrents.map((item) => {
        const details = detailsById.get(item.id);
        return (
          <TorrentRow
            key={item.id}
            item={item}
            selected={item.id === selectedTorrentId}
            mediaCount={details ? playableFiles(details.files).length : 0}
            opening={item.id === openingMediaId}
            {...actions}
          />
        );
      })}
      {torrents.length === 0 && <div class="no-results">No torrents match this view.</div>}
    </section>
  );
}
