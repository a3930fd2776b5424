import { useLayoutEffect, useState } from 'preact/hooks';
import type { BilliardTable, BilliardTariff, StartDialogView, StartRequest } from '../bridge/types';
import { Button, Modal, TextField } from '../controls';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';

export interface StartSessionDialogProps {
  open: boolean;
  loading: boolean;
  table: BilliardTable | null;
  /** The tariffs in the core's display order. */
  tariffs: BilliardTariff[];
  /** What the core chose for the dialog to open with (first tile and note). */
  initial: StartDialogView | null;
  onClose(): void;
  onConfirm(request: StartRequest): void;
}

const UNLIMITED = '';

export function StartSessionDialog({ open, loading, table, tariffs, initial, onClose, onConfirm }: StartSessionDialogProps) {
  const t = useT();
  const ordered = tariffs;
  const initialTariff = initial?.tariffId ?? UNLIMITED;
  const initialNote = initial?.note ?? '';
  const [choice, setChoice] = useState(initialTariff);
  const [calcTariff, setCalcTariff] = useState(UNLIMITED);
  const [note, setNote] = useState(initialNote);

  // The core's first selection is taken each time the dialog opens for a table.
  // Before the first frame is drawn, so the dialog never shows the choices of
  // its last opening (a Start without its price, for a frame).
  useLayoutEffect(() => {
    if (!open) return;
    setChoice(initialTariff);
    setCalcTariff(UNLIMITED);
    setNote(initialNote);
  }, [open, table?.id, initialTariff, initialNote]);

  if (!open || !table) return null;

  const chosen = ordered.find((x) => x.id === choice) ?? null;
  const unlimited = chosen === null;

  // A booking holds the table: the operator chooses between play that ends as it starts and play without a limit.
  const hold = table.booking?.holds ? table.booking : null;

  const submit = (untilBooking?: string) => {
    const trimmed = note.trim();
    // Only the choice travels: the core works out the scheduled end on its own clock.
    const request: StartRequest = chosen
      ? { tableId: table.id, tariffId: chosen.id, isUnlimited: false }
      : { tableId: table.id, tariffId: ordered.some((x) => x.id === calcTariff) ? calcTariff : null, isUnlimited: true };
    if (trimmed) request.note = trimmed;
    if (untilBooking) request.untilBooking = untilBooking;
    onConfirm(request);
  };

  return (
    <Modal open onClose={onClose} width={448} title={t('billiard.sessionStart.title', { tableName: table.name })}>
      {hold && (
        <div class="kv-dlg__warning" role="alert" data-testid="start-booking-hold">
          {t('billiard.sessionStart.bookingHold', {
            tableName: table.name,
            client: hold.clientName,
            time: hold.timeText,
            minutes: hold.minutesLeftText,
          })}
        </div>
      )}
      {initial?.partyText && (
        <div class="kv-dlg__note" data-testid="start-party">
          {initial.partyText}
        </div>
      )}
      <div class="kv-dlg__section">
        <div class="kv-dlg__caption">{t('billiard.sessionStart.selectDuration')}</div>
        <div class="kv-tiles">
          {ordered.map((x) => {
            const dur = x.durationText;
            return (
              <button key={x.id} type="button" class={`kv-tile${choice === x.id ? ' kv-tile--on' : ''}`} aria-pressed={choice === x.id} onClick={() => setChoice(x.id)}>
                <span class="kv-tile__main">{dur}</span>
                <span class="kv-tile__sub tabular">
                  <MoneyText text={x.priceText} />
                </span>
                {x.name !== dur && <span class="kv-tile__extra">{x.name}</span>}
              </button>
            );
          })}
          <button type="button" class={`kv-tile${unlimited ? ' kv-tile--on' : ''}`} aria-pressed={unlimited} onClick={() => setChoice(UNLIMITED)}>
            <span class="kv-tile__main">{t('billiard.sessionStart.unlimited')}</span>
            <span class="kv-tile__sub">{t('billiard.sessionStart.manualEnd')}</span>
          </button>
        </div>
      </div>
      {unlimited && ordered.length > 0 && (
        <div class="kv-dlg__section">
          <div class="kv-dlg__caption">{t('billiard.sessionStart.tariffForCalc')}</div>
          <div class="kv-tiles">
            <button type="button" class={`kv-tile${calcTariff === UNLIMITED ? ' kv-tile--on' : ''}`} aria-pressed={calcTariff === UNLIMITED} onClick={() => setCalcTariff(UNLIMITED)}>
              <span class="kv-tile__main">{t('billiard.sessionStart.noTariff')}</span>
              <span class="kv-tile__sub">{t('billiard.sessionStart.manualPrice')}</span>
            </button>
            {ordered.map((x) => (
              <button key={x.id} type="button" class={`kv-tile${calcTariff === x.id ? ' kv-tile--on' : ''}`} aria-pressed={calcTariff === x.id} onClick={() => setCalcTariff(x.id)}>
                <span class="kv-tile__main">{x.durationText}</span>
                <span class="kv-tile__sub tabular">
                  <MoneyText text={x.priceText} />
                </span>
              </button>
            ))}
          </div>
        </div>
      )}
      <TextField
        id="start-note"
        label={t('billiard.sessionStart.noteLabel')}
        placeholder={t('billiard.sessionStart.notePlaceholder')}
        value={note}
        onValue={setNote}
      />
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        {hold && hold.minutesLeft > 0 && (
          <Button grow loading={loading} onClick={() => submit(hold.id)} data-testid="start-until-booking">
            {t('billiard.sessionStart.untilBooking', { time: hold.timeText })}
          </Button>
        )}
        <Button grow variant={hold ? 'ghost' : undefined} loading={loading} onClick={() => submit()} data-testid="start-confirm">
          {hold ? t('billiard.sessionStart.startAnyway') : t('billiard.sessionStart.startBtn')}
          {chosen && (
            <>
              {' — '}
              <MoneyText text={chosen.priceText} />
            </>
          )}
        </Button>
      </div>
    </Modal>
  );
}
