import { Check, CircleCheck } from "lucide-preact";
import type { DefaultClientStatus } from "../bridge/contract";

export const defaultClientMessages = {
  done: "Quillbrook is now your default torrent client.",
  failed: "Could not change the default torrent client.",
};

interface BannerProps {
  makingDefault: boolean;
  onDismiss: () => void;
  onMakeDefault: () => void;
}

export function DefaultClientBanner({ makingDefault, onDismiss, onMakeDefault }: BannerProps) {
  return (
    <section class="default-client-banner" aria-label="Default torrent client setup">
      <span class="default-client-icon">
        <Check size={15} />
      </span>
      <div>
        <strong>Make Quillbrook your default torrent client</strong>
        <small>Open .torrent files directly in Quillbrook.</small>
      </div>
      <div class="default-client-actions">
        <button type="button" class="button quiet compact" onClick={onDismiss}>
          Not now
        </button>
        <button type="button" class="button primary compact" disabled={makingDefault} onClick={onMakeDefault}>
          {makingDefault ? "Setting…" : "Make default"}
        </button>
      </div>
    </section>
  );
}

interface RowProps {
  status: DefaultClientStatus;
  makingDefault: boolean;
  onMakeDefault: () => void;
}

export function DefaultClientRow({ status, makingDefault, onMakeDefault }: RowProps) {
  return (
    <div class="default-client-setting">
      <span class={status.isDefault ? "default-client-check active" : "default-client-check"}>
        <CircleCheck size={16} />
      </span>
      <div>
        <strong>Default torrent client</strong>
        <small>
          {status.isDefault
            ? "Quillbrook opens .torrent files by default."
            : "Another app currently opens .torrent files."}
        </small>
      </div>
      {status.isDefault ? (
        <span class="default-client-word">Default</span>
      ) : (
        <button type="button" class="button compact" disabled={makingDefault} onClick={onMakeDefault}>
          {makingDefault ? "Setting…" : "Make default"}
        </button>
      )}
    </div>
  );
}
