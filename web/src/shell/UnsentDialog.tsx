import { Button, Modal } from '../controls';
import { useT } from '../i18n';

export interface UnsentDialogProps {
  /** Dictionary keys of the title, the text (with {count}) and the confirm button. */
  titleKey: string;
  textKey: string;
  confirmKey: string;
  /** How many changes the core counted as not yet taken by the service. */
  count: number;
  busy?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}

/**
 * The core's question before something unsent could be lost: its count in the operator's
 * language, Cancel first (the safe choice, also Escape and the backdrop), the confirm last.
 */
export function UnsentDialog({ titleKey, textKey, confirmKey, count, busy = false, onCancel, onConfirm }: UnsentDialogProps) {
  const t = useT();
  return (
    <Modal open onClose={onCancel} width={448} title={t(titleKey)}>
      <p class="kv-unsent__text" data-testid="unsent-text">
        {t(textKey, { count })}
      </p>
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onCancel}>
          {t('action.cancel')}
        </Button>
        <Button variant="danger" grow loading={busy} onClick={onConfirm} data-confirm>
          {t(confirmKey)}
        </Button>
      </div>
    </Modal>
  );
}
