import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import type {
  DefaultClientStatus,
  Settings,
  TorrentDetails,
  TorrentFileEntry,
  TorrentId,
  TorrentItem,
  TorrentSource,
} from "../bridge/contract";
import {
  getDefaultClientStatus,
  getSettings,
  getTorrentDetails,
  listTorrents,
  makeDefaultTorrentClient,
  pauseTorrent,
  removeTorrent,
  resumeTorrent,
  saveSettings,
  takePendingOpenSources,
} from "../bridge/commands";
import { errorText, inShell, listen, type Unlisten } from "../bridge/ipc";
import { onDragDropEvent } from "../bridge/shell";
import {
  activeSearch,
  chooseMediaFile,
  filterTorrents,
  firstTorrentPath,
  reuseUnchanged,
  sourceFromText,
  type ListFilter,
} from "../lib/torrent-view";
import { AddTorrentDialog } from "../dialogs/add-torrent-dialog";
import { CreateTorrentDialog } from "../dialogs/create-torrent-dialog";
import { DefaultClientBanner, defaultClientMessages } from "../dialogs/default-client";
import { SettingsDialog } from "../dialogs/settings-dialog";
import { DetailPanel } from "../details/detail-panel";
import { EmptyState } from "../list/empty-state";
import { StatusBar } from "../list/status-bar";
import { TitleBar } from "../list/title-bar";
import { Toolbar } from "../list/toolbar";
import { TorrentList } from "../list/torrent-list";
import { MediaPlayer, type PlayerTarget } from "../player/media-player";
import { browserPreviewSettings } from "./preview-settings";
import { Toast, useToastTimer } from "../widgets/toast";

export const noPlayableMedia = "This torrent does not contain playable audio or video.";

/** Whether the page is dark for these settings, judged by the system's scheme at this moment. */
function prefersDark(settings: Settings | null): boolean {
  if (!settings) return false;
  if (settings.appearance === "dark") return true;
  return settings.appearance === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches === true;
}

function removeQuestion(item: TorrentItem, deleteFiles: boolean): string {
  const name = item.name ?? "";
  return deleteFiles ? `Remove “${name}” and delete its downloaded files?` : `Remove “${name}” from Quillbrook?`;
}

/** More rows than the tallest window shows when the list first opens. */
const rowsInFirstView = 30;
const firstDrawWaitMs = 400;

export function App() {
  const [torrentList, setTorrentList] = useState<TorrentItem[]>([]);
  // In the shell the library is unknown until the first list arrives: the empty state
  // waits for it, so that a restored library is not drawn as empty first.
  const [listKnown, setListKnown] = useState(!inShell);
  // Once drawn, the list stays drawn; see firstDrawReady.
  const [listDrawn, setListDrawn] = useState(!inShell);
  const [appSettings, setAppSettings] = useState<Settings | null>(inShell ? null : browserPreviewSettings);
  const [listFilter, setListFilter] = useState<ListFilter>("all");
  const [searchText, setSearchText] = useState("");
  const [addDialogOpen, setAddDialogOpen] = useState(false);
  const [createDialogOpen, setCreateDialogOpen] = useState(false);
  const [settingsDialogOpen, setSettingsDialogOpen] = useState(false);
  const [pendingSource, setPendingSource] = useState<TorrentSource | null>(null);
  const [defaultClientStatus, setDefaultClientStatus] = useState<DefaultClientStatus | null>(null);
  const [makingDefault, setMakingDefault] = useState(false);
  const [selectedTorrentId, setSelectedTorrentId] = useState<TorrentId | null>(null);
  const [playerTarget, setPlayerTarget] = useState<PlayerTarget | null>(null);
  const [openingMediaId, setOpeningMediaId] = useState<TorrentId | null>(null);
  const [detailsById, setDetailsById] = useState<ReadonlyMap<TorrentId, TorrentDetails | null>>(new Map());
  const requestedDetailIds = useRef(new Set<TorrentId>()).current;
  const [toastText, setToastText] = useState("");
  useToastTimer(toastText, setToastText);

  // Callbacks handed to memoised rows stay the same; they read the latest state from here.
  const latest = useRef({ appSettings, detailsById });
  latest.current = { appSettings, detailsById };

  // Details answers are gathered and applied once per frame, as one change of the cache,
  // so that a library's worth of answers costs one copy of it, not one per answer; a
  // frame that changes no entry (a retry marked loading again) draws nothing.
  const pendingDetails = useRef<Map<TorrentId, TorrentDetails | null> | null>(null);
  const frameRequest = useRef(0);
  const setDetailsEntry = useCallback((id: TorrentId, details: TorrentDetails | null) => {
    if (!pendingDetails.current) {
      pendingDetails.current = new Map();
      frameRequest.current = requestAnimationFrame(() => {
        const answers = pendingDetails.current;
        pendingDetails.current = null;
        if (!answers) return;
        setDetailsById((current) => {
          let next: Map<TorrentId, TorrentDetails | null> | null = null;
          for (const [entry, value] of answers) {
            if (current.get(entry) === value && current.has(entry)) continue;
            next ??= new Map(current);
            next.set(entry, value);
          }
          return next ?? current;
        });
      });
    }
    pendingDetails.current.set(id, details);
  }, []);
  useEffect(() => () => cancelAnimationFrame(frameRequest.current), []);

  // Each named torrent's details are asked once while it is in the list; the rows count
  // media from them. A failed ask leaves the set again and is made again with the next
  // list received, whether or not that list differs from the one shown.
  // This runs with every snapshot, so a list of known torrents costs one look-up each.
  const askDetails = useCallback((list: TorrentItem[]) => {
    let requestedInList = 0;
    for (const item of list) {
      if (requestedDetailIds.has(item.id)) {
        requestedInList += 1;
        continue;
      }
      if (!item.name) continue;
      const id = item.id;
      requestedDetailIds.add(id);
      requestedInList += 1;
      setDetailsEntry(id, null);
      getTorrentDetails(id).then(
        (details) => setDetailsEntry(id, details),
        () => requestedDetailIds.delete(id),
      );
    }
    // Ids that left the list leave the set (their entries in the cache stay).
    if (requestedInList < requestedDetailIds.size) {
      const present = new Set(list.map((item) => item.id));
      for (const id of requestedDetailIds) if (!present.has(id)) requestedDetailIds.delete(id);
    }
  }, []);

  // A snapshot equal to the list shown leaves the state as it is: nothing is drawn.
  const replaceList = useCallback((next: TorrentItem[]) => {
    setListKnown(true);
    setTorrentList((prev) => reuseUnchanged(prev, next));
    askDetails(next);
  }, []);

  const refreshTorrents = useCallback(async () => {
    try {
      replaceList(await listTorrents());
    } catch (error) {
      setListKnown(true);
      setToastText(errorText(error));
    }
  }, []);

  const runTorrentAction = useCallback(async (call: Promise<void>) => {
    try {
      await call;
    } catch (error) {
      setToastText(errorText(error));
      return;
    }
    await refreshTorrents();
  }, []);

  const openSource = (source: TorrentSource) => {
    setPendingSource(source);
    setAddDialogOpen(true);
  };

  const drainOpenSources = async () => {
    const sources = await takePendingOpenSources();
    const newest = sources[sources.length - 1];
    if (newest !== undefined) openSource(sourceFromText(newest));
  };

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        setSelectedTorrentId(null);
        return;
      }
      const key = event.key.toLowerCase();
      if (event.ctrlKey || event.metaKey) {
        if (key === "o") {
          event.preventDefault();
          setAddDialogOpen(true);
        } else if (key === "n" && event.shiftKey) {
          event.preventDefault();
          setCreateDialogOpen(true);
        } else if (key === ",") {
          event.preventDefault();
          setSettingsDialogOpen(true);
        }
      }
    };
    window.addEventListener("keydown", onKeyDown);
    const subscriptions: Unlisten[] = [];
    let gone = false;
    const stop = (unlisten: Unlisten) => unlisten().catch(() => undefined);
    const keep = async (registration: Promise<Unlisten>) => {
      const unlisten = await registration;
      if (gone) void stop(unlisten);
      else subscriptions.push(unlisten);
    };
    if (inShell) {
      void refreshTorrents();
      getSettings().then(setAppSettings, () => undefined);
      getDefaultClientStatus().then(setDefaultClientStatus, () => undefined);
      keep(listen("quillbrook://snapshot", (snapshot) => replaceList(snapshot.torrents))).catch((error: unknown) =>
        console.error("snapshot listener failed", error),
      );
      keep(listen("quillbrook://open-source-available", () => void drainOpenSources().catch(() => undefined)))
        .then(drainOpenSources)
        .catch((error: unknown) => setToastText(errorText(error)));
      // The engine's own failures (a record that could not be stored, a download folder
      // that cannot be made) reach the user as the toast.
      keep(listen("quillbrook://engine-error", (text) => setToastText(text))).catch((error: unknown) =>
        console.error("engine error listener failed", error),
      );
      keep(
        onDragDropEvent((event) => {
          if (event.type !== "drop") return;
          const path = firstTorrentPath(event.paths);
          if (path !== undefined) openSource({ kind: "file", value: path });
        }),
      ).catch((error: unknown) => console.error("drop listener failed", error));
    }
    return () => {
      gone = true;
      window.removeEventListener("keydown", onKeyDown);
      for (const unlisten of subscriptions) void stop(unlisten);
    };
  }, []);

  useEffect(() => {
    document.documentElement.classList.toggle("dark", prefersDark(appSettings));
  }, [appSettings]);

  const openPlayer = useCallback(
    (item: TorrentItem, details: TorrentDetails, file: TorrentFileEntry, fileId: number) =>
      setPlayerTarget({ item, details, file, fileId }),
    [],
  );

  const playTorrent = useCallback(async (item: TorrentItem) => {
    setOpeningMediaId(item.id);
    try {
      const details = latest.current.detailsById.get(item.id) ?? (await getTorrentDetails(item.id));
      const choice = chooseMediaFile(details);
      if (choice) openPlayer(item, details, choice.file, choice.fileId);
      else setToastText(noPlayableMedia);
    } catch (error) {
      setToastText(errorText(error));
    }
    setOpeningMediaId(null);
  }, []);

  const requestRemove = useCallback((item: TorrentItem, deleteFiles: boolean) => {
    if (latest.current.appSettings?.confirmRemove && !window.confirm(removeQuestion(item, deleteFiles))) return;
    void runTorrentAction(removeTorrent(item.id, deleteFiles));
    setSelectedTorrentId(null);
  }, []);

  const pause = useCallback((id: TorrentId) => void runTorrentAction(pauseTorrent(id)), []);
  const resume = useCallback((id: TorrentId) => void runTorrentAction(resumeTorrent(id)), []);

  const dismissDefaultClientPrompt = () => {
    if (!appSettings) return;
    const next = { ...appSettings, defaultClientPromptDismissed: true };
    setAppSettings(next);
    saveSettings(next).catch((error: unknown) => setToastText(errorText(error)));
  };

  const makeDefaultClient = async () => {
    setMakingDefault(true);
    try {
      const status = await makeDefaultTorrentClient();
      setDefaultClientStatus(status);
      setToastText(status.isDefault ? defaultClientMessages.done : defaultClientMessages.failed);
    } catch (error) {
      setToastText(errorText(error));
    }
    setMakingDefault(false);
  };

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
  // A restored library's rows are drawn in one pass, their Play buttons included: the
  // first rows wait until the details of those that open in view are in, for at most
  // firstDrawWaitMs after the list itself arrived. The toolbar and the status bar show
  // the list as soon as it is known.
  const firstDrawReady =
    listDrawn ||
    (listKnown &&
      shownTorrents
        .slice(0, rowsInFirstView)
        .every(
          (item) =>
            !item.name ||
            detailsById.get(item.id) != null ||
            (detailsById.has(item.id) && !requestedDetailIds.has(item.id)),
        ));
  useEffect(() => {
    if (listDrawn || !listKnown) return;
    if (firstDrawReady) {
      setListDrawn(true);
      return;
    }
    const timer = setTimeout(() => setListDrawn(true), firstDrawWaitMs);
    return () => clearTimeout(timer);
  }, [listKnown, listDrawn, firstDrawReady]);

  const showBanner =
    appSettings !== null &&
    defaultClientStatus?.supported === true &&
    !defaultClientStatus.isDefault &&
    !appSettings.defaultClientPromptDismissed;
  const closeAdd = () => {
    setAddDialogOpen(false);
    setPendingSource(null);
  };

  return (
    <div class={selectedItem ? "app-shell with-detail" : "app-shell"}>
      <TitleBar
        onOpenSettings={() => setSettingsDialogOpen(true)}
        onOpenCreate={() => setCreateDialogOpen(true)}
        onOpenAdd={() => {
          setPendingSource(null);
          setAddDialogOpen(true);
        }}
      />
      <main class={showBanner ? "main-view has-default-client-banner" : "main-view"}>
        {showBanner && (
          <DefaultClientBanner
            makingDefault={makingDefault}
            onDismiss={dismissDefaultClientPrompt}
            onMakeDefault={makeDefaultClient}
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
            onAdd={() => setAddDialogOpen(true)}
            onPasteMagnet={(text) => openSource({ kind: "magnet", value: text })}
          />
        ) : (
          <TorrentList
            torrents={shownTorrents}
            selectedTorrentId={selectedTorrentId}
            detailsById={detailsById}
            openingMediaId={openingMediaId}
            onSelect={setSelectedTorrentId}
            onPlay={playTorrent}
            onPause={pause}
            onResume={resume}
            onRemove={requestRemove}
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
      {addDialogOpen && appSettings && (
        <AddTorrentDialog
          key={pendingSource ? `${pendingSource.kind}:${pendingSource.value}` : "manual"}
          initialSource={pendingSource}
          defaultDestination={appSettings.downloadLocation}
          onClose={closeAdd}
          onAdded={() => void refreshTorrents()}
        />
      )}
      {createDialogOpen && (
        <CreateTorrentDialog onClose={() => setCreateDialogOpen(false)} onCreated={setToastText} />
      )}
      {settingsDialogOpen && appSettings && (
        <SettingsDialog
          appSettings={appSettings}
          defaultClientStatus={defaultClientStatus}
          onDefaultClientStatus={setDefaultClientStatus}
          makingDefault={makingDefault}
          onMakingDefault={setMakingDefault}
          onToast={setToastText}
          onSettingsChanged={setAppSettings}
          onClose={() => setSettingsDialogOpen(false)}
        />
      )}
      {playerTarget && (
        <MediaPlayer
          target={playerTarget}
          onSelect={(file, fileId) => openPlayer(playerTarget.item, playerTarget.details, file, fileId)}
          onResume={() => resume(playerTarget.item.id)}
          onClose={() => setPlayerTarget(null)}
        />
      )}
      {toastText && <Toast text={toastText} />}
    </div>
  );
}
