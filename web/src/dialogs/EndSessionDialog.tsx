import { useLayoutEffect, useState } from 'preact/hooks';
import type { BilliardTable, DiscountKind, EndDialogView, EndRequest, PaymentMethod } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { useT } from '../i18n';
import { fillNodes, MoneyText } from '../i18n/Money';
import { BillLines } from './Bill';

export interface EndSessionDialogProps {
  open: boolean;
  loading: boolean;
  table: BilliardTable | null;
  /**
   * What the core works out for this page's dialog: the minutes played (sent
   * again as they change), the offered amount and the button's figure.
   */
  figures: EndDialogView | null;
  /** Opens at the void form (the card's void button) instead of payment. */
  atVoid?: boolean;
  /** Each edit of the amount field, for the core to work the button's figure out. */
  onAmount(amount: string): void;
  /** Each edit of the discount ("" kind: none), likewise. */
  onDiscount?(kind: DiscountKind | '', discount: string): void;
  onClose(): void;
  onConfirm(request: EndRequest): void;
  /** Closes play without payment, with the reason. */
  onVoid?(tableId: string, reason: string): void;
}

const METHODS: PaymentMethod[] = ['cash', 'card', 'account'];

export function EndSessionDialog({ open, loading, table, figures, atVoid = false, onAmount, onDiscount, onClose, onConfirm, onVoid }: EndSessionDialogProps) {
  const t = useT();
  const session = table?.activeSession ?? null;
  const tariff = table?.activeTariff ?? null;
  const [amount, setAmount] = useState('');
  const [method, setMethod] = useState<PaymentMethod>('cash');
  const [note, setNote] = useState('');
  const [discountKind, setDiscountKind] = useState<DiscountKind | ''>('');
  const [discount, setDiscount] = useState('');
  const [discountReason, setDiscountReason] = useState('');
  const [voiding, setVoiding] = useState(false);
  const [voidReason, setVoidReason] = useState('');

  // Payment method, note, discount and the void form start afresh each time the dialog opens.
  // Before the first frame is drawn, so the dialog never shows the choices of
  // its last opening (a Start without its price, for a frame).
  useLayoutEffect(() => {
    if (!open) return;
    setMethod('cash');
    setNote('');
    setDiscountKind('');
    setDiscount('');
    setDiscountReason('');
    setVoiding(atVoid);
    setVoidReason('');
  }, [open, session?.id, atVoid]);

  // The field takes the core's offer when it opens and whenever the core makes a new one
  // (before the frame is drawn, like the reset above).
  const offer = figures?.offer ?? null;
  useLayoutEffect(() => {
    if (!open || !session) return;
    setAmount(offer === null ? '' : String(offer));
  }, [open, session?.id, offer]);

  if (!open || !table || !session) return null;

  const editAmount = (text: string) => {
    setAmount(text);
    onAmount(text);
  };

  const editDiscount = (kind: DiscountKind | '', text: string) => {
    setDiscountKind(kind);
    setDiscount(text);
    onDiscount?.(kind, text);
  };

  // What the core says cannot be accepted: a refused amount, or play that has already ended elsewhere.
  const blocked = Boolean(figures?.amountInvalid || figures?.sessionGone);
  const submit = () => {
    if (blocked) return;
    const request: EndRequest = { sessionId: session.id, tableId: table.id, amount, paymentMethod: method };
    const trimmed = note.trim();
    if (trimmed) request.note = trimmed;
    if (discountKind && discount.trim()) {
      request.discountKind = discountKind;
      request.discount = discount;
      request.discountReason = discountReason.trim();
    }
    onConfirm(request);
  };

  if (voiding) {
    return (
      <Modal open onClose={onClose} width={448} title={t('billiard.sessionEnd.voidTitle', { tableName: table.name })}>
        <div class="kv-dlg__duration">
          <span>{t('billiard.sessionEnd.duration')}</span>
          <strong class="tabular" data-testid="end-duration">{figures?.minutesText ?? ''}</strong>
        </div>
        <div class="kv-dlg__hint">{t('billiard.sessionEnd.voidHint')}</div>
        <TextField id="void-reason" label={t('billiard.conflict.voidReason')} value={voidReason} onValue={setVoidReason} />
        <div class="kv-dlg__buttons">
          <Button variant="ghost" grow onClick={() => setVoiding(false)}>
            {t('common.back')}
          </Button>
          <Button
            grow
            variant="danger"
            loading={loading}
            disabled={!voidReason.trim()}
            onClick={() => onVoid?.(table.id, voidReason.trim())}
            data-testid="void-confirm"
          >
            {t('billiard.sessionEnd.voidConfirm')}
          </Button>
        </div>
      </Modal>
    );
  }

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
      {figures?.bill && figures.bill.lines.length > 0 && (
        <div class="kv-dlg__bill">
          <div class="kv-dlg__bill-title">{t('billiard.bill.title')}</div>
          <BillLines bill={figures.bill} testId="end-bill" />
        </div>
      )}
      <TextField
        id="end-amount"
        type="number"
        label={figures?.amountLabel ?? ''}
        value={amount}
        onValue={editAmount}
        inputMode="decimal"
        error={figures?.amountInvalid ? t('billiard.error.amountInvalid') : undefined}
      />
      <div class="kv-dlg__row">
        <Select
          id="end-discount-kind"
          label={t('billiard.sessionEnd.discountLabel')}
          value={discountKind}
          onValue={(v) => editDiscount(v as DiscountKind | '', discount)}
          options={[
            { value: '', label: t('billiard.sessionEnd.discountNone') },
            { value: 'amount', label: t('billiard.sessionEnd.discountAmount') },
            { value: 'percent', label: t('billiard.sessionEnd.discountPercent') },
          ]}
        />
        {discountKind && (
          <TextField
            id="end-discount"
            type="number"
            label={discountKind === 'percent' ? '%' : t('billiard.sessionEnd.discountAmount')}
            value={discount}
            onValue={(v) => editDiscount(discountKind, v)}
            inputMode="decimal"
            error={figures?.discountInvalid ? t('billiard.error.discountInvalid') : undefined}
          />
        )}
      </div>
      {discountKind && (
        <TextField id="end-discount-reason" label={t('billiard.sessionEnd.discountReason')} value={discountReason} onValue={setDiscountReason} />
      )}
      {discountKind && figures?.discountText && (
        <div class="kv-dlg__hint" data-testid="end-discount">
          {t('billiard.sessionEnd.discountOff')} −<MoneyText text={figures.discountText} />
        </div>
      )}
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
      {figures?.sessionGone && (
        <div class="kv-dlg__notice kv-dlg__notice--warning" role="status" data-testid="end-gone">
          {t('billiard.sessionEnd.sessionGone')}
        </div>
      )}
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        {onVoid && (
          <Button variant="ghost" onClick={() => setVoiding(true)} data-testid="end-void">
            {t('billiard.sessionEnd.void')}
          </Button>
        )}
        <Button grow loading={loading} disabled={blocked} onClick={submit} data-testid="end-confirm">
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
