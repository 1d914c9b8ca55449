import { useEffect } from "preact/hooks";
import type { DefaultClientStatus, Settings, TorrentItem, TorrentSource } from "../bridge/contract";
import { getDefaultClientStatus, getSettings, takePendingOpenSources } from "../bridge/commands";
import { errorText, inShell, listen, type Unlisten } from "../bridge/ipc";
import { onDragDropEvent } from "../bridge/shell";
import { firstTorrentPath, sourceFromText } from "../lib/torrent-view";

/** What the page does with what the shell tells it. */
export interface ShellHandlers {
  refreshTorrents: () => Promise<void>;
  replaceList: (torrents: TorrentItem[]) => void;
  openSource: (source: TorrentSource) => void;
  onSettings: (settings: Settings) => void;
  onDefaultClientStatus: (status: DefaultClientStatus) => void;
  showError: (text: string) => void;
}

/**
 * In the shell, from the first draw on: the list, the settings and the default client
 * asked once; snapshots, sources from outside, the engine's own failures and dropped
 * files heard until the page goes. The handlers of the first draw are the ones used.
 */
export function useShellEvents(handlers: ShellHandlers) {
  useEffect(() => {
    if (!inShell) return;
    const { refreshTorrents, replaceList, openSource, onSettings, onDefaultClientStatus, showError } = handlers;
    const subscriptions: Unlisten[] = [];
    let gone = false;
    const stop = (unlisten: Unlisten) => unlisten().catch(() => undefined);
    const keep = async (registration: Promise<Unlisten>) => {
      const unlisten = await registration;
      if (gone) void stop(unlisten);
      else subscriptions.push(unlisten);
    };
    const drainOpenSources = async () => {
      const sources = await takePendingOpenSources();
      const newest = sources[sources.length - 1];
      if (newest !== undefined) openSource(sourceFromText(newest));
    };
    void refreshTorrents();
    getSettings().then(onSettings, () => undefined);
    getDefaultClientStatus().then(onDefaultClientStatus, () => undefined);
    keep(listen("quillbrook://snapshot", (snapshot) => replaceList(snapshot.torrents))).catch((error: unknown) =>
      console.error("snapshot listener failed", error),
    );
    keep(listen("quillbrook://open-source-available", () => void drainOpenSources().catch(() => undefined)))
      .then(drainOpenSources)
      .catch((error: unknown) => showError(errorText(error)));
    // The engine's own failures (a record that could not be stored, a download folder
    // that cannot be made) reach the user as the toast.
    keep(listen("quillbrook://engine-error", (text) => showError(text))).catch((error: unknown) =>
      console.error("engine error listener failed", error),
    );
    keep(
      onDragDropEvent((event) => {
        if (event.type !== "drop") return;
        const path = firstTorrentPath(event.paths);
        if (path !== undefined) openSource({ kind: "file", value: path });
      }),
    ).catch((error: unknown) => console.error("drop listener failed", error));
    return () => {
      gone = true;
      for (const unlisten of subscriptions) void stop(unlisten);
    };
  }, []);
}
