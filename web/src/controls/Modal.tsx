import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef } from 'preact/hooks';

let nextTitleId = 1;

export interface ModalProps {
  open: boolean;
  /** Called for Cancel: a press on the backdrop or Escape. */
  onClose: () => void;
  /** Panel width limit in pixels (384, 448 or 512). */
  width?: number;
  title?: ComponentChildren;
  bordered?: boolean;
  children: ComponentChildren;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[hidden], [inert]'));
}

/**
 * The dialog's confirm button: the one marked `data-confirm`, else the last primary button of the
 * panel (every dialog puts Cancel first and its confirm button last).
 */
export function confirmButton(panel: HTMLElement): HTMLButtonElement | null {
  const marked = panel.querySelector<HTMLButtonElement>('button[data-confirm]');
  if (marked) return marked;
  const primaries = panel.querySelectorAll<HTMLButtonElement>('button.kv-btn--primary');
  return primaries.length ? primaries[primaries.length - 1] : null;
}

/** Fields where Enter already means something of its own. */
function enterIsTheFieldsOwn(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === 'TEXTAREA' || tag === 'BUTTON' || tag === 'SELECT' || tag === 'A' || target.isContentEditable;
}

/**
 * Dimmed backdrop with a centred panel. Cancel is a press that both starts and ends on the backdrop
 * (a drag that began inside the panel, say while selecting typed text, keeps the dialog and what was
 * typed) or Escape; Enter in a field presses the confirm button when it is enabled. While open the
 * panel holds the keyboard focus (Tab cycles inside it); on close the focus goes back where it was.
 */
export function Modal({ open, onClose, width = 448, title, bordered = false, children }: ModalProps) {
  const titleId = useMemo(() => `kv-modal-title-${nextTitleId++}`, []);
  const panelRef = useRef<HTMLDivElement>(null);
  const pressStartedOnBackdrop = useRef(false);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    if (!open) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // When the control that opened it is gone by then (a card's Start once play runs), the focus
    // goes back to the nearest focusable place around it (the card).
    const around = before?.parentElement?.closest<HTMLElement>('[tabindex]') ?? null;
    const panel = panelRef.current;
    // A field the dialog focused itself keeps the focus; otherwise the first control takes it.
    if (panel && !panel.contains(document.activeElement)) (focusables(panel)[0] ?? panel).focus();
    // Escape cancels wherever the focus is while the dialog is open.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !e.defaultPrevented) {
        e.preventDefault();
        closeRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before && before.isConnected) before.focus();
      else if (around && around.isConnected) around.focus();
    };
  }, [open]);

  if (!open) return null;

  const onPanelKey = (e: KeyboardEvent) => {
    const panel = panelRef.current;
    if (!panel) return;
    if (e.key === 'Tab') {
      const list = focusables(panel);
      if (list.length === 0) {
        e.preventDefault();
        panel.focus();
        return;
      }
      const first = list[0];
      const last = list[list.length - 1];
      const active = document.activeElement;
      if (e.shiftKey && (active === first || !panel.contains(active) || active === panel)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (active === last || !panel.contains(active))) {
        e.preventDefault();
        first.focus();
      }
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !enterIsTheFieldsOwn(e.target)) {
      // A held key repeats: one press is one confirm, whatever the core has answered by then.
      if (e.repeat) return e.preventDefault();
      e.preventDefault();
      const confirm = confirmButton(panel);
      if (confirm && !confirm.disabled) confirm.click();
    }
  };

  return (
    <div
      class="kv-modal"
      onPointerDown={(e) => {
        pressStartedOnBackdrop.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const startedHere = pressStartedOnBackdrop.current;
        pressStartedOnBackdrop.current = false;
        if (startedHere && e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        class={`kv-modal__panel${bordered ? ' kv-modal__panel--bordered' : ''}`}
        style={{ maxWidth: `${width}px` }}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        tabIndex={-1}
        onKeyDown={onPanelKey}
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
