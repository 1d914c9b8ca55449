import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { X } from "lucide-preact";
import { modalLayer, useFocusTrap } from "./focus-trap";

interface ModalProps {
  title: string;
  subtitle?: string;
  children: ComponentChildren;
  onClose: () => void;
  wide?: boolean;
}

/**
 * The frame of every dialog: a backdrop that closes on a press of its own, a head, the
 * content. The keyboard focus stays inside while it is open.
 */
export function Modal({ title, subtitle, children, onClose, wide = false }: ModalProps) {
  const dialog = useRef<HTMLElement>(null);
  useFocusTrap(dialog, modalLayer.dialog);
  return (
    <div
      class="modal-backdrop"
      role="presentation"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <section
        ref={dialog}
        class={wide ? "modal modal-wide" : "modal"}
        role="dialog"
        aria-modal="true"
        aria-labelledby="modal-title"
        tabIndex={-1}
      >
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
