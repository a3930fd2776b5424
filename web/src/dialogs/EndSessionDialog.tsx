import { useEffect, useState } from 'preact/hooks';
import type { BilliardTable, EndDialogView, EndRequest, PaymentMethod } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { useT } from '../i18n';
import { fillNodes, MoneyText } from '../i18n/Money';

export interface EndSessionDialogProps {
  open: boolean;
  loading: boolean;
  table: BilliardTable | null;
  /**
   * What the core works out for this page's dialog: the minutes played (sent
   * again as they change), the offered amount and the button's figure.
   */
  figures: EndDialogView | null;
  /** Each edit of the amount field, for the core to work the button's figure out. */
  onAmount(amount: string): void;
  onClose(): void;
  onConfirm(request: EndRequest): void;
}

const METHODS: PaymentMethod[] = ['cash', 'card', 'account'];

export function EndSessionDialog({ open, loading, table, figures, onAmount, onClose, onConfirm }: EndSessionDialogProps) {
  const t = useT();
  const session = table?.activeSession ?? null;
  const tariff = table?.activeTariff ?? null;
  const [amount, setAmount] = useState('');
  const [method, setMethod] = useState<PaymentMethod>('cash');
  const [note, setNote] = useState('');

  // Payment method and note start afresh each time the dialog opens.
  useEffect(() => {
    if (!open) return;
    setMethod('cash');
    setNote('');
  }, [open, session?.id]);

  // The field takes the core's offer when it opens and whenever the core makes a new one.
  const offer = figures?.offer ?? null;
  useEffect(() => {
    if (!open || !session) return;
    setAmount(offer === null ? '' : String(offer));
  }, [open, session?.id, offer]);

  if (!open || !table || !session) return null;

  const editAmount = (text: string) => {
    setAmount(text);
    onAmount(text);
  };

  const submit = () => {
    const request: EndRequest = { sessionId: session.id, tableId: table.id, amount, paymentMethod: method };
    const trimmed = note.trim();
    if (trimmed) request.note = trimmed;
    onConfirm(request);
  };

  return (
    <Modal open onClose={onClose} width={448} title={t('billiard.sessionEnd.title', { tableName: table.name })}>
      <div class="kv-dlg__duration">
        <span>{t('billiard.sessionEnd.duration')}</span>
        <strong class="tabular" data-testid="end-duration">{figures?.minutesText ?? ''}</strong>
      </div>
      {session.isUnlimited && tariff && (
        <div class="kv-dlg__hint">
          {fillNodes(t('billiard.sessionEnd.tariffHint'), { duration: tariff.durationText, price: <MoneyText text={tariff.priceText} /> })}
        </div>
      )}
      <TextField id="end-amount" type="number" label={t('billiard.sessionEnd.amountLabel')} value={amount} onValue={editAmount} inputMode="decimal" />
      <Select
        id="end-payment"
        label={t('billiard.sessionEnd.paymentMethodLabel')}
        value={method}
        onValue={(v) => setMethod(v as PaymentMethod)}
        options={METHODS.map((m) => ({ value: m, label: t(`billiard.payMethod.${m}`) }))}
      />
      {session.note && (
        <div class="kv-dlg__start-note" data-testid="end-start-note">
          <span class="kv-dlg__start-note-label">{t('billiard.sessionEnd.startNote')}</span>
          <span class="kv-dlg__start-note-text">{session.note}</span>
        </div>
      )}
      {/* What is typed here is kept after the start's note. */}
      <TextField id="end-note" label={t('billiard.sessionEnd.noteLabel')} value={note} onValue={setNote} />
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        <Button grow loading={loading} onClick={submit} data-testid="end-confirm">
          {t('billiard.sessionEnd.acceptPayment')}
          {figures?.amountText && (
            <>
              {' '}
              <MoneyText text={figures.amountText} />
            </>
          )}
        </Button>
      </div>
    </Modal>
  );
}
