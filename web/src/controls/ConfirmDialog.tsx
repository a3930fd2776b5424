import { useEffect, useRef } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { Button } from './Button';
import { Modal } from './Modal';

export interface ConfirmDialogProps {
  title: string;
  /** What the action touches, in the core's figures and the operator's words. */
  children: ComponentChildren;
  /** The destructive button's label. */
  confirmLabel: string;
  cancelLabel: string;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

/**
 * The question before an action that cannot be taken back: Cancel first and focused (the safe
 * choice, also Escape and the backdrop), the action last in the danger style.
 */
export function ConfirmDialog({ title, children, confirmLabel, cancelLabel, busy = false, onCancel, onConfirm }: ConfirmDialogProps) {
  const body = useRef<HTMLDivElement>(null);
  useEffect(() => {
    body.current?.parentElement?.querySelector<HTMLButtonElement>('[data-cancel]')?.focus();
  }, []);
  return (
    <Modal open onClose={onCancel} width={448} title={title}>
      <div class="kv-confirm__text" ref={body} data-testid="confirm-text">
        {children}
      </div>
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onCancel} data-cancel>
          {cancelLabel}
        </Button>
        <Button variant="danger" grow loading={busy} onClick={onConfirm} data-confirm>
          {confirmLabel}
        </Button>
      </div>
    </Modal>
  );
}
