import type { RefObject } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText, inShell } from "../bridge/ipc";
import { isFullscreen, onWindowResize, setFullscreen } from "../bridge/shell";

/**
 * Whether the player fills the screen: in the shell the window's own full screen, which
 * the page follows as the window changes; in a browser the player's section.
 */
export function useFullScreen(sectionRef: RefObject<HTMLElement>, setError: (text: string) => void) {
  const [fullScreen, setFullScreenState] = useState(false);

  useEffect(() => {
    if (inShell) {
      const ask = () => isFullscreen().then(setFullScreenState, () => undefined);
      void ask();
      const registration = onWindowResize(() => void ask());
      return () => void registration.then((unlisten) => unlisten(), () => undefined);
    }
    const follow = () => setFullScreenState(document.fullscreenElement !== null);
    document.addEventListener("fullscreenchange", follow);
    return () => document.removeEventListener("fullscreenchange", follow);
  }, []);

  const fullScreenFailed = (failure: unknown) => setError(`Could not change full screen mode: ${errorText(failure)}`);

  const toggleFullScreen = async () => {
    try {
      if (inShell) {
        const next = !(await isFullscreen());
        await setFullscreen(next);
        setFullScreenState(next);
      } else if (document.fullscreenElement) {
        await document.exitFullscreen();
        setFullScreenState(false);
      } else {
        await sectionRef.current?.requestFullscreen();
        setFullScreenState(true);
      }
    } catch (failure) {
      fullScreenFailed(failure);
    }
  };

  // Leaving is asked for as such, not as a toggle, so a stored state that lags behind
  // the window can never turn Escape into entering full screen.
  const leaveFullScreen = async () => {
    if (inShell) await setFullscreen(false);
    else if (document.fullscreenElement) await document.exitFullscreen();
    setFullScreenState(false);
  };

  return { fullScreen, toggleFullScreen, leaveFullScreen, fullScreenFailed };
}
