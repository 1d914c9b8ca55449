import { useCallback, useRef, useState } from "preact/hooks";
import type { Settings, TorrentDetails, TorrentFileEntry, TorrentId, TorrentItem } from "../bridge/contract";
import { getTorrentDetails, pauseTorrent, removeTorrent, resumeTorrent } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { chooseMediaFile } from "../lib/torrent-view";
import type { PlayerTarget } from "../player/media-player";
import type { DetailsCache } from "./use-details-cache";

export const noPlayableMedia = "This torrent does not contain playable audio or video.";

function removeQuestion(item: TorrentItem, deleteFiles: boolean): string {
  const name = item.name ?? "";
  return deleteFiles ? `Remove “${name}” and delete its downloaded files?` : `Remove “${name}” from Quillbrook?`;
}

interface ActionContext {
  appSettings: Settings | null;
  detailsById: DetailsCache;
  refreshTorrents: () => Promise<void>;
  showToast: (text: string) => void;
  onRemoved: () => void;
}

/**
 * What a row, the detail panel and the player do to a torrent: pause, resume, remove
 * (asked first when the settings say so) and play, with the player they open.
 */
export function useTorrentActions(context: ActionContext) {
  const [playerTarget, setPlayerTarget] = useState<PlayerTarget | null>(null);
  const [openingMediaId, setOpeningMediaId] = useState<TorrentId | null>(null);
  // Callbacks handed to memoised rows stay the same; they read the latest state from here.
  const latest = useRef(context);
  latest.current = context;

  const runTorrentAction = useCallback(async (call: Promise<void>) => {
    try {
      await call;
    } catch (error) {
      latest.current.showToast(errorText(error));
      return;
    }
    await latest.current.refreshTorrents();
  }, []);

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
      else latest.current.showToast(noPlayableMedia);
    } catch (error) {
      latest.current.showToast(errorText(error));
    }
    setOpeningMediaId(null);
  }, []);

  const requestRemove = useCallback((item: TorrentItem, deleteFiles: boolean) => {
    if (latest.current.appSettings?.confirmRemove && !window.confirm(removeQuestion(item, deleteFiles))) return;
    void runTorrentAction(removeTorrent(item.id, deleteFiles));
    latest.current.onRemoved();
  }, []);

  const pause = useCallback((id: TorrentId) => void runTorrentAction(pauseTorrent(id)), []);
  const resume = useCallback((id: TorrentId) => void runTorrentAction(resumeTorrent(id)), []);
  const closePlayer = useCallback(() => setPlayerTarget(null), []);

  return { playerTarget, openingMediaId, openPlayer, closePlayer, playTorrent, requestRemove, pause, resume };
}
