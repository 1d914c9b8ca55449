import { useEffect, useMemo, useState } from "preact/hooks";
import type { Settings, TorrentId } from "../bridge/contract";
import { inShell } from "../bridge/ipc";
import { activeSearch, filterTorrents, type ListFilter } from "../lib/torrent-view";
import { DefaultClientBanner } from "../dialogs/default-client";
import { DetailPanel } from "../details/detail-panel";
import { EmptyState } from "../list/empty-state";
import { StatusBar } from "../list/status-bar";
import { TitleBar } from "../list/title-bar";
import { Toolbar } from "../list/toolbar";
import { TorrentList } from "../list/torrent-list";
import { MediaPlayer } from "../player/media-player";
import { Toast, useToastTimer } from "../widgets/toast";
import { AppDialogs, useDialogs } from "./app-dialogs";
import { browserPreviewSettings } from "./preview-settings";
import { useDefaultClient } from "./use-default-client";
import { useDetailsCache } from "./use-details-cache";
import { useShellEvents } from "./use-shell-events";
import { useShortcuts } from "./use-shortcuts";
import { useTorrentActions } from "./use-torrent-actions";
import { useFirstDraw, useTorrentList } from "./use-torrent-list";

/** Whether the page is dark for these settings, judged by the system's scheme at this moment. */
function prefersDark(settings: Settings | null): boolean {
  if (!settings) return false;
  if (settings.appearance === "dark") return true;
  return settings.appearance === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches === true;
}

export function App() {
  const [appSettings, setAppSettings] = useState<Settings | null>(inShell ? null : browserPreviewSettings);
  const [listFilter, setListFilter] = useState<ListFilter>("all");
  const [searchText, setSearchText] = useState("");
  const [selectedTorrentId, setSelectedTorrentId] = useState<TorrentId | null>(null);
  const [toastText, setToastText] = useState("");
  useToastTimer(toastText, setToastText);
  const dialogs = useDialogs();
  const { detailsById, requestedDetailIds, askDetails } = useDetailsCache();
  const { torrentList, listKnown, replaceList, refreshTorrents } = useTorrentList(askDetails, setToastText);
  const defaultClient = useDefaultClient(appSettings, setAppSettings, setToastText);
  const actions = useTorrentActions({
    appSettings,
    detailsById,
    refreshTorrents,
    showToast: setToastText,
    onRemoved: () => setSelectedTorrentId(null),
  });
  const { playerTarget, openPlayer, pause, resume } = actions;

  useShortcuts({
    onEscape: () => setSelectedTorrentId(null),
    onAdd: dialogs.openAdd,
    onCreate: dialogs.openCreate,
    onSettings: dialogs.openSettings,
  });
  useShellEvents({
    refreshTorrents,
    replaceList,
    openSource: dialogs.openSource,
    onSettings: setAppSettings,
    onDefaultClientStatus: defaultClient.setDefaultClientStatus,
    showError: setToastText,
  });
  useEffect(() => {
    document.documentElement.classList.toggle("dark", prefersDark(appSettings));
  }, [appSettings]);

  // Derived from the whole list only when the list or the view's choices change, not
  // with every frame of details answers or every toast.
  const selectedItem = useMemo(
    () => (selectedTorrentId === null ? undefined : torrentList.find((item) => item.id === selectedTorrentId)),
    [torrentList, selectedTorrentId],
  );
  const shownTorrents = useMemo(
    () => filterTorrents(torrentList, listFilter, activeSearch(torrentList, searchText)),
    [torrentList, listFilter, searchText],
  );
  const firstDrawReady = useFirstDraw(listKnown, shownTorrents, detailsById, requestedDetailIds);

  return (
    <div class={selectedItem ? "app-shell with-detail" : "app-shell"}>
      <TitleBar onOpenSettings={dialogs.openSettings} onOpenCreate={dialogs.openCreate} onOpenAdd={dialogs.openAddEmpty} />
      <main class={defaultClient.showBanner ? "main-view has-default-client-banner" : "main-view"}>
        {defaultClient.showBanner && (
          <DefaultClientBanner
            makingDefault={defaultClient.makingDefault}
            onDismiss={defaultClient.dismissDefaultClientPrompt}
            onMakeDefault={defaultClient.makeDefaultClient}
          />
        )}
        <Toolbar
          torrentList={torrentList}
          listFilter={listFilter}
          onListFilter={setListFilter}
          searchText={searchText}
          onSearchText={setSearchText}
        />
        {!firstDrawReady ? null : torrentList.length === 0 ? (
          <EmptyState
            onAdd={dialogs.openAdd}
            onPasteMagnet={(text) => dialogs.openSource({ kind: "magnet", value: text })}
          />
        ) : (
          <TorrentList
            torrents={shownTorrents}
            selectedTorrentId={selectedTorrentId}
            detailsById={detailsById}
            openingMediaId={actions.openingMediaId}
            onSelect={setSelectedTorrentId}
            onPlay={actions.playTorrent}
            onPause={pause}
            onResume={resume}
            onRemove={actions.requestRemove}
          />
        )}
        <StatusBar torrentList={torrentList} />
      </main>
      {selectedItem && (
        <DetailPanel
          item={selectedItem}
          onClose={() => setSelectedTorrentId(null)}
          onPlayFile={(details, file, fileId) => openPlayer(selectedItem, details, file, fileId)}
          onPause={pause}
          onResume={resume}
        />
      )}
      <AppDialogs
        dialogs={dialogs}
        appSettings={appSettings}
        defaultClient={defaultClient}
        onSettingsChanged={setAppSettings}
        onAdded={() => void refreshTorrents()}
        onToast={setToastText}
      />
      {playerTarget && (
        <MediaPlayer
          target={playerTarget}
          onSelect={(file, fileId) => openPlayer(playerTarget.item, playerTarget.details, file, fileId)}
          onResume={() => resume(playerTarget.item.id)}
          onClose={actions.closePlayer}
        />
      )}
      {toastText && <Toast text={toastText} />}
    </div>
  );
}
