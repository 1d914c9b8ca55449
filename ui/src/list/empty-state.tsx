import { Link, Plus } from "lucide-preact";
import { Logo } from "../widgets/logo";

interface EmptyStateProps {
  onAdd: () => void;
  onPasteMagnet: (text: string) => void;
}

export function EmptyState({ onAdd, onPasteMagnet }: EmptyStateProps) {
  const paste = async () => {
    try {
      onPasteMagnet(await navigator.clipboard.readText());
    } catch {
      // Without clipboard access there is nothing to paste.
    }
  };
  return (
    <div class="empty-state">
      <div class="empty-mark">
        <Logo wordmark={false} />
      </div>
      <h1>Your downloads, kept simple.</h1>
      <p>Add a magnet link or torrent file. Quillbrook handles the rest and keeps your progress here.</p>
      <div class="empty-actions">
        <button type="button" class="button primary" onClick={onAdd}>
          <Plus size={15} />
          Add torrent
        </button>
        <button type="button" class="button" onClick={paste}>
          <Link size={15} />
          Paste magnet link
        </button>
      </div>
      <p class="drop-note">You can also drop a .torrent file anywhere in this window</p>
    </div>
  );
}
