import { FilePlus, Plus, Settings as Gear } from "lucide-preact";
import { dragRegionAttribute, handleDragRegionMouseDown } from "../bridge/shell";
import { Logo } from "../widgets/logo";

interface TitleBarProps {
  onOpenSettings: () => void;
  onOpenCreate: () => void;
  onOpenAdd: () => void;
}

export function TitleBar({ onOpenSettings, onOpenCreate, onOpenAdd }: TitleBarProps) {
  return (
    <header class="titlebar" {...dragRegionAttribute} onMouseDown={handleDragRegionMouseDown}>
      <div class="traffic-space" {...dragRegionAttribute} />
      <div class="titlebar-brand" {...dragRegionAttribute}>
        <Logo />
      </div>
      <div class="title-actions">
        <button type="button" class="icon-button" aria-label="Open settings" onClick={onOpenSettings}>
          <Gear size={16} />
        </button>
        <button type="button" class="button compact" onClick={onOpenCreate}>
          <FilePlus size={14} />
          Create
        </button>
        <button type="button" class="button primary compact" onClick={onOpenAdd}>
          <Plus size={14} />
          Add torrent
        </button>
      </div>
    </header>
  );
}
