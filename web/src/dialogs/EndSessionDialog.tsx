import { useEffect, useState } from 'preact/hooks';
import type { BilliardTable, EndRequest, PaymentMethod } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { durationText, useT } from '../i18n';
import { fillNodes, Money } from '../i18n/Money';

export interface EndSessionDialogProps {
  open: boolean;
  loading: boolean;
  table: BilliardTable | null;
  /** Minutes played as the core counts them now (it sends them again as they change). */
  minutes: number | null;
  /** The amount the core offers, fixed when the dialog opened; null leaves the field empty. */
  offer: number | null;
  onClose(): void;
  onConfirm(request: EndRequest): void;
}

const METHODS: PaymentMethod[] = ['cash', 'card', 'account'];

/** The figure the accept button shows for the typed amount; the core reads the amount itself on confirm. */
function labelAmount(text: string): number {
  const n = parseFloat(text.trim().replace(',', '.'));
  return Number.isFinite(n) ? n : 0;
}

export function EndSessionDialog({ open, loading, table, minutes, offer, onClose, onConfirm }: EndSessionDialogProps) {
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
  useEffect(() => {
    if (!open || !session) return;
    setAmount(offer === null ? '' : String(offer));
  }, [open, session?.id, offer]);

  if (!open || !table || !session) return null;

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
        <strong class="tabular" data-testid="end-duration">{durationText(minutes ?? 0, t)}</strong>
      </div>
      {session.isUnlimited && tariff && (
        <div class="kv-dlg__hint">
          {fillNodes(t('billiard.sessionEnd.tariffHint'), { duration: durationText(tariff.durationMinutes, t), price: <Money amount={tariff.price} /> })}
        </div>
      )}
      <TextField id="end-amount" type="number" label={t('billiard.sessionEnd.amountLabel')} value={amount} onValue={setAmount} inputMode="decimal" />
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
          {amount.trim() !== '' && (
            <>
              {' '}
              <Money amount={labelAmount(amount)} />
            </>
          )}
        </Button>
      </div>
    </Modal>
  );
}
