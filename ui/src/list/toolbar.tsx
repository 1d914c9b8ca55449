import { Search } from "lucide-preact";
import type { TorrentItem } from "../bridge/contract";
import { TabStrip } from "../app/tab-strip";
import { isDownloading, listFilters, searchShown, type ListFilter } from "../lib/torrent-view";

interface ToolbarProps {
  torrentList: TorrentItem[];
  listFilter: ListFilter;
  onListFilter: (filter: ListFilter) => void;
  searchText: string;
  onSearchText: (text: string) => void;
}

export function Toolbar({ torrentList, listFilter, onListFilter, searchText, onSearchText }: ToolbarProps) {
  const counts: Record<ListFilter, number> = {
    all: torrentList.length,
    downloading: torrentList.filter(isDownloading).length,
    completed: torrentList.filter((item) => item.stats.finished).length,
  };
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
