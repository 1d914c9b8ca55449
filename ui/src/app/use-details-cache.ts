import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { TorrentDetails, TorrentId, TorrentItem } from "../bridge/contract";
import { getTorrentDetails } from "../bridge/commands";

/** The details of the listed torrents, as far as they are known: `null` while asked. */
export type DetailsCache = ReadonlyMap<TorrentId, TorrentDetails | null>;

/** The details of every named torrent in the list, asked once each and kept by id. */
export function useDetailsCache() {
  const [detailsById, setDetailsById] = useState<DetailsCache>(new Map());
  const requestedDetailIds = useRef(new Set<TorrentId>()).current;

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

  return { detailsById, requestedDetailIds, askDetails };
}
