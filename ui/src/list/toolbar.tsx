import { useMemo } from "preact/hooks";
import { Search } from "lucide-preact";
import type { TorrentItem } from "../bridge/contract";
import { TabStrip } from "../widgets/tab-strip";
import { listFilters, searchShown, segmentCounts, type ListFilter } from "../lib/torrent-view";

interface ToolbarProps {
  torrentList: TorrentItem[];
  listFilter: ListFilter;
  onListFilter: (filter: ListFilter) => void;
  searchText: string;
  onSearchText: (text: string) => void;
}

export function Toolbar({ torrentList, listFilter, onListFilter, searchText, onSearchText }: ToolbarProps) {
  const counts = useMemo(() => segmentCounts(torrentList), [torrentList]);
  return (
    <div class="toolbar">
      <div class="segments" role="tablist">
        <TabStrip items={listFilters} current={listFilter} onSelect={onListFilter} role="tab">
          {(filter) => <small>{counts[filter]}</small>}
        </TabStrip>
      </div>
      {searchShown(torrentList) && (
        <label class="search">
          <Search size={14} />
          <input
            type="search"
            placeholder="Search"
            aria-label="Search torrents"
            value={searchText}
            onInput={(event) => onSearchText(event.currentTarget.value)}
          />
        </label>
      )}
    </div>
  );
}
