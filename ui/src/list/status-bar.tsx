import { useMemo } from "preact/hooks";
import type { TorrentItem } from "../bridge/contract";

export function StatusBar({ torrentList }: { torrentList: TorrentItem[] }) {
  const active = useMemo(() => torrentList.filter((item) => item.stats.state === "live").length, [torrentList]);
  return (
    <footer class="statusbar">
      <span class="status-left">
        <i class={active > 0 ? "status-dot online" : "status-dot"} />
        {active > 0 ? "Connected" : "Ready"}
      </span>
      <span>{active} active</span>
    </footer>
  );
}
