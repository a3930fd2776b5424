import { ConfirmDialog } from '../controls';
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

/** The core's question before something unsent could be lost: its count in the operator's language. */
export function UnsentDialog({ titleKey, textKey, confirmKey, count, busy = false, onCancel, onConfirm }: UnsentDialogProps) {
  const t = useT();
  return (
    <ConfirmDialog title={t(titleKey)} confirmLabel={t(confirmKey)} cancelLabel={t('action.cancel')} busy={busy} onCancel={onCancel} onConfirm={onConfirm}>
      <p class="kv-unsent__text" data-testid="unsent-text">
        {t(textKey, { count })}
      </p>
    </ConfirmDialog>
  );
}
