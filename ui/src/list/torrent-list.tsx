import type { TorrentDetails, TorrentId, TorrentItem } from "../bridge/contract";
import { WindowedList } from "../widgets/windowed-list";
import { playableFiles } from "../lib/torrent-view";
import { TorrentRow, type RowActions } from "./torrent-row";

interface TorrentListProps extends RowActions {
  torrents: TorrentItem[];
  selectedTorrentId: TorrentId | null;
  detailsById: ReadonlyMap<TorrentId, TorrentDetails | null>;
  openingMediaId: TorrentId | null;
}

/** The height of a row as the style sheet draws it (its minimum height). */
const rowHeight = 70;

const keyOf = (item: TorrentItem) => item.id;

export function TorrentList({ torrents, selectedTorrentId, detailsById, openingMediaId, ...actions }: TorrentListProps) {
  return (
    <WindowedList
      as="section"
      class="torrent-list"
      aria-label="Torrents"
      items={torrents}
      keyOf={keyOf}
      rowHeight={rowHeight}
      renderRow={(item, index) => {
        const details = detailsById.get(item.id);
        return (
          <TorrentRow
            item={item}
            position={index + 1}
            setSize={torrents.length}
            selected={item.id === selectedTorrentId}
            mediaCount={details ? playableFiles(details.files).length : 0}
            opening={item.id === openingMediaId}
            {...actions}
          />
        );
      }}
    >
      {torrents.length === 0 && <div class="no-results">No torrents match this view.</div>}
    </WindowedList>
  );
}
