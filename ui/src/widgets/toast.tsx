import { useEffect } from "preact/hooks";

export const toastDuration = 4500;

/**
 * Empties the toast 4.5 s after its text last changed. Setting the same text again
 * does not change the state, so it does not restart the timer.
 */
export function useToastTimer(toastText: string, setToastText: (text: string) => void): void {
  useEffect(() => {
    if (toastText === "") return;
    const timer = setTimeout(() => setToastText(""), toastDuration);
    return () => clearTimeout(timer);
  }, [toastText]);
}

export function Toast({ text }: { text: string }) {
  return (
    <div class="toast" role="alert">
      {text}
    </div>
  );
}
