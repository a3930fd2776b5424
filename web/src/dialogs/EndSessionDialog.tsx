import { useEffect, useState } from 'preact/hooks';
import type { BilliardTable, BilliardTariff, EndRequest, PaymentMethod } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { durationText, useT } from '../i18n';
import { fillNodes, Money } from '../i18n/Money';
import { elapsedMinutes, offeredAmount } from '../floor/billing';

export interface EndSessionDialogProps {
  open: boolean;
  loading: boolean;
  table: BilliardTable | null;
  tariffs: BilliardTariff[];
  /** The amount the core offers, when it sends one; otherwise the dialog works it out. */
  offer?: number | null;
  onClose(): void;
  onConfirm(request: EndRequest): void;
}

export const REDRAW_MS = 5000;
const METHODS: PaymentMethod[] = ['cash', 'card', 'account'];

/** The amount field read as a decimal number; empty or unreadable is 0. */
export function readAmount(text: string): number {
  const n = parseFloat(text.trim().replace(',', '.'));
  return Number.isFinite(n) ? n : 0;
}

export function EndSessionDialog({ open, loading, table, tariffs, offer, onClose, onConfirm }: EndSessionDialogProps) {
  const t = useT();
  const session = table?.activeSession ?? null;
  const [now, setNow] = useState(() => Date.now());
  const [amount, setAmount] = useState('');
  const [method, setMethod] = useState<PaymentMethod>('cash');
  const [note, setNote] = useState('');

  const startedAt = session?.startedAt;
  const tariffId = session?.tariffId ?? null;
  const tariff = tariffId ? tariffs.find((x) => x.id === tariffId) ?? null : null;

  // Redraw every 5 s so the duration follows the clock.
  useEffect(() => {
    if (!open || !session) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), REDRAW_MS);
    return () => clearInterval(id);
  }, [open, session?.id]);

  // Payment method and note start afresh each time the dialog opens.
  useEffect(() => {
    if (!open) return;
    setMethod('cash');
    setNote('');
  }, [open, session?.id]);

  // The offer is filled on opening and when the start or tariff changes, not on the redraw.
  useEffect(() => {
    if (!open || !session) return;
    const value = offer !== undefined ? offer : offeredAmount(session, tariffs, Date.now());
    setAmount(value === null ? '' : String(value));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, session?.id, startedAt, tariffId, offer, tariff !== null]);

  if (!open || !table || !session) return null;

  const minutes = Math.max(0, elapsedMinutes(Date.parse(session.startedAt), now));

  const submit = () => {
    const request: EndRequest = {
      sessionId: session.id,
      tableId: table.id,
      durationMinutes: minutes,
      amount: readAmount(amount),
      paymentMethod: method,
    };
    const trimmed = note.trim();
    if (trimmed) request.note = trimmed;
    onConfirm(request);
  };

  return (
    <Modal open onClose={onClose} width={448} title={t('billiard.sessionEnd.title', { tableName: table.name })}>
      <div class="kv-dlg__duration">
        <span>{t('billiard.sessionEnd.duration')}</span>
        <strong class="tabular" data-testid="end-duration">{durationText(minutes, t)}</strong>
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
              <Money amount={readAmount(amount)} />
            </>
          )}
        </Button>
      </div>
    </Modal>
  );
}
