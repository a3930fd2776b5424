import type { ComponentChildren } from 'preact';
import { useMemo } from 'preact/hooks';

let nextTitleId = 1;

export interface ModalProps {
  open: boolean;
  onClose: () => void;
  /** Panel width limit in pixels (384, 448 or 512). */
  width?: number;
  title?: ComponentChildren;
  bordered?: boolean;
  children: ComponentChildren;
}

/** Dimmed backdrop with a centred panel; a press on the backdrop closes it, no key does. */
export function Modal({ open, onClose, width = 448, title, bordered = false, children }: ModalProps) {
  const titleId = useMemo(() => `kv-modal-title-${nextTitleId++}`, []);
  if (!open) return null;
  return (
    <div class="kv-modal" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class={`kv-modal__panel${bordered ? ' kv-modal__panel--bordered' : ''}`}
        style={{ maxWidth: `${width}px` }}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
      >
        {title && (
          <h2 class="kv-modal__title" id={titleId}>
            {title}
          </h2>
        )}
        {children}
      </div>
    </div>
  );
}
