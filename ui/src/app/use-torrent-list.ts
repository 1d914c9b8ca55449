import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { TorrentId, TorrentItem } from "../bridge/contract";
import { listTorrents } from "../bridge/commands";
import { errorText, inShell } from "../bridge/ipc";
import { reuseUnchanged } from "../lib/torrent-view";
import type { DetailsCache } from "./use-details-cache";

/**
 * The list of torrents shown, replaced by each snapshot or list answer; `askDetails`
 * hears every list received.
 */
export function useTorrentList(askDetails: (list: TorrentItem[]) => void, showError: (text: string) => void) {
  const [torrentList, setTorrentList] = useState<TorrentItem[]>([]);
  // In the shell the library is unknown until the first list arrives: the empty state
  // waits for it, so that a restored library is not drawn as empty first.
  const [listKnown, setListKnown] = useState(!inShell);

  // The list last received: the shell hands the very same list again when a snapshot's
  // text is the last one's, which then needs no comparison at all.
  const received = useRef<TorrentItem[] | undefined>(undefined);

  // A snapshot equal to the list shown leaves the state as it is: nothing is drawn.
  const replaceList = useCallback((next: TorrentItem[]) => {
    setListKnown(true);
    if (next !== received.current) {
      received.current = next;
      setTorrentList((prev) => reuseUnchanged(prev, next));
    }
    askDetails(next);
  }, []);

  const refreshTorrents = useCallback(async () => {
    try {
      replaceList(await listTorrents());
    } catch (error) {
      setListKnown(true);
      showError(errorText(error));
    }
  }, []);

  return { torrentList, listKnown, replaceList, refreshTorrents };
}

/** More rows than the tallest window shows when the list first opens. */
const rowsInFirstView = 30;
const firstDrawWaitMs = 400;

/**
 * Whether the rows may be drawn. A restored library's rows are drawn in one pass, their
 * Play buttons included: the first rows wait until the details of those that open in
 * view are in, for at most firstDrawWaitMs after the list itself arrived. The toolbar
 * and the status bar show the list as soon as it is known.
 */
export function useFirstDraw(
  listKnown: boolean,
  shownTorrents: TorrentItem[],
  detailsById: DetailsCache,
  requestedDetailIds: ReadonlySet<TorrentId>,
): boolean {
  // Once drawn, the list stays drawn.
  const [listDrawn, setListDrawn] = useState(!inShell);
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
  return firstDrawReady;
}
