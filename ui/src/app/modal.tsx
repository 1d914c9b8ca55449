import type { ComponentChildren } from "preact";
import { X } from "lucide-preact";

interface ModalProps {
  title: string;
  subtitle?: string;
  children: ComponentChildren;
  onClose: () => void;
  wide?: boolean;
}

/** The frame of every dialog: a backdrop that closes on a press of its own, a head, the content. */
export function Modal({ title, subtitle, children, onClose, wide = false }: ModalProps) {
  return (
    <div
      class="modal-backdrop"
      role="presentation"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <section class={wide ? "modal modal-wide" : "modal"} role="dialog" aria-modal="true" aria-labelledby="modal-title">
        <header class="modal-head">
          <div>
            <h2 id="modal-title">{title}</h2>
            {subtitle && <p>{subtitle}</p>}
          </div>
          <button type="button" class="icon-button" aria-label="Close" onClick={onClose}>
            <X size={17} />
          </button>
        </header>
        {children}
      </section>
    </div>
  );
}
