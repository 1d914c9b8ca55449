import { useEffect, useRef } from "preact/hooks";

/** What the player's keys do, as of the last draw. */
export interface PlayerKeys {
  isVideo: boolean;
  fullScreen: boolean;
  leaveFullScreen: () => Promise<void>;
  fullScreenFailed: (failure: unknown) => void;
  toggleFullScreen: () => Promise<void>;
  close: () => void;
  togglePlay: () => void;
  seekBy: (seconds: number) => void;
  toggleMute: () => void;
}

/**
 * Escape leaves full screen or closes the player; outside a field, Space plays or
 * pauses, the arrows seek 10 s, M mutes and F (for video) toggles full screen.
 */
export function usePlayerKeys(keys: PlayerKeys) {
  const latest = useRef(keys);
  latest.current = keys;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const now = latest.current;
      if (event.key === "Escape") {
        if (now.fullScreen) {
          event.preventDefault();
          now.leaveFullScreen().catch(now.fullScreenFailed);
        } else now.close();
        return;
      }
      const focused = document.activeElement;
      if (focused instanceof HTMLInputElement || focused instanceof HTMLSelectElement) return;
      const key = event.key.toLowerCase();
      if (event.code === "Space") {
        event.preventDefault();
        now.togglePlay();
      } else if (event.key === "ArrowLeft") now.seekBy(-10);
      else if (event.key === "ArrowRight") now.seekBy(10);
      else if (key === "m") now.toggleMute();
      else if (key === "f" && now.isVideo) void now.toggleFullScreen();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
