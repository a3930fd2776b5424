import { useEffect, useState } from 'preact/hooks';
import type {
  BilliardReservation,
  BilliardTable,
  BilliardTariff,
  ReservationDialogView,
  ReservationDraft,
  ReservationRequest,
  ReservationStatus,
} from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { useT } from '../i18n';
import { fromLocalInput, toLocalInput } from './reservation';

export interface ReservationDialogProps {
  open: boolean;
  loading: boolean;
  tables: BilliardTable[];
  tariffs: BilliardTariff[];
  /**
   * The core's side of the dialog: the draft it opened with (table and times,
   * on its clock) and its checks of the draft as last sent (range, overlap).
   */
  check: ReservationDialogView | null;
  businessId: string;
  existing: BilliardReservation | null;
  /** Each change of the table or the times, for the core to check. */
  onDraft(draft: ReservationDraft): void;
  onClose(): void;
  onSave(request: ReservationRequest, id: string | null): void;
}

interface Draft {
  tableId: string;
  clientName: string;
  phone: string;
  from: string;
  until: string;
  tariffId: string;
  status: ReservationStatus;
  note: string;
}

const STATUSES: ReservationStatus[] = ['pending', 'confirmed', 'arrived'];

/** A local date-and-time field's text from the core's instant (empty for none). */
const fieldOf = (instant: string | null | undefined) => (instant ? toLocalInput(Date.parse(instant)) : '');
/** The field's text as the instant the core takes, or null while it is incomplete. */
const instantOf = (text: string) => {
  const ms = fromLocalInput(text);
  return ms === null ? null : new Date(ms).toISOString();
};

function initialDraft(p: ReservationDialogProps): Draft {
  // Table and times as the core opened the draft; the rest from the booking edited.
  const e = p.existing;
  return {
    tableId: p.check?.tableId ?? '',
    clientName: e?.clientName ?? '',
    phone: e?.clientPhone ?? '',
    from: fieldOf(p.check?.reservedFrom),
    until: fieldOf(p.check?.reservedUntil),
    tariffId: e?.tariffId ?? '',
    status: e && (STATUSES as string[]).includes(e.status) ? (e.status as ReservationStatus) : 'pending',
    note: e?.note ?? '',
  };
}

export function ReservationDialog(props: ReservationDialogProps) {
  const { open, loading, tables, tariffs, check, businessId, existing, onDraft, onClose, onSave } = props;
  const t = useT();
  const [d, setD] = useState<Draft>(() => initialDraft(props));
  useEffect(() => {
    if (open) setD(initialDraft(props));
    // The fields are set each time the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, existing?.id]);
  if (!open) return null;

  const set = (patch: Partial<Draft>) => {
    const next = { ...d, ...patch };
    setD(next);
    if ('tableId' in patch || 'from' in patch || 'until' in patch)
      onDraft({ tableId: next.tableId || null, reservedFrom: instantOf(next.from), reservedUntil: instantOf(next.until) });
  };
  const reservedFrom = instantOf(d.from);
  const reservedUntil = instantOf(d.until);
  // The checks are the core's, of the draft as last sent.
  const invalidRange = check?.invalidRange ?? false;
  const endsInPast = check?.endsInPast ?? false;
  const clash = check?.overlapClient ?? null;
  const canSave =
    d.clientName.trim() !== '' &&
    reservedFrom !== null &&
    reservedUntil !== null &&
    !!check?.tableId &&
    !invalidRange &&
    !endsInPast;
  // What still keeps Save disabled, said next to it (a wrong range has its own notice above).
  const missing = !check?.tableId
    ? 'billiard.res.needTable'
    : d.clientName.trim() === ''
      ? 'billiard.res.needClient'
      : reservedFrom === null
        ? 'billiard.res.needStart'
        : reservedUntil === null
          ? 'billiard.res.needEnd'
          : null;

  const save = () => {
    if (!canSave) return;
    const phone = d.phone.trim();
    const note = d.note.trim();
    onSave(
      {
        businessId,
        tableId: d.tableId,
        clientName: d.clientName.trim(),
        clientPhone: phone || null,
        reservedFrom: reservedFrom!,
        reservedUntil: reservedUntil!,
        tariffId: d.tariffId || null,
        status: d.status,
        note: note || null,
      },
      existing?.id ?? null,
    );
  };

  return (
    <Modal open onClose={onClose} width={512} bordered title={t(existing ? 'billiard.res.editTitle' : 'billiard.res.newTitle')}>
      <div class="kv-dlg__fields">
        <Select
          id="res-table"
          label={t('billiard.res.tableLabel')}
          value={d.tableId}
          onValue={(v) => set({ tableId: v })}
          options={tables.map((x) => ({ value: x.id, label: x.name }))}
        />
        <TextField id="res-client" label={t('billiard.res.clientNameLabel')} placeholder={t('billiard.res.clientNamePlaceholder')} value={d.clientName} onValue={(v) => set({ clientName: v })} />
        <TextField id="res-phone" label={t('billiard.res.phoneLabel')} placeholder="+7 777 ..." value={d.phone} onValue={(v) => set({ phone: v })} inputMode="tel" />
        <div class="kv-dlg__pair">
          <TextField id="res-from" type="datetime-local" label={t('common.from')} value={d.from} onValue={(v) => set({ from: v })} />
          <TextField id="res-until" type="datetime-local" label={t('common.to')} value={d.until} onValue={(v) => set({ until: v })} />
        </div>
        {invalidRange && <div class="kv-dlg__notice kv-dlg__notice--error">{t('billiard.res.invalidRange')}</div>}
        {endsInPast && <div class="kv-dlg__notice kv-dlg__notice--error">{t('billiard.res.endsInPast')}</div>}
        {clash && <div class="kv-dlg__notice kv-dlg__notice--warning">{t('billiard.res.overlapWarning', { client: clash })}</div>}
        <Select
          id="res-tariff"
          label={t('billiard.res.tariffLabel')}
          value={d.tariffId}
          onValue={(v) => set({ tariffId: v })}
          options={[{ value: '', label: t('billiard.res.noTariff') }, ...tariffs.map((x) => ({ value: x.id, label: x.name }))]}
        />
        <Select
          id="res-status"
          label={t('billiard.res.statusLabel')}
          value={d.status}
          onValue={(v) => set({ status: v as ReservationStatus })}
          options={STATUSES.map((s) => ({ value: s, label: t(`billiard.res.status.${s}`) }))}
        />
        <TextField id="res-note" label={t('billiard.res.noteLabel')} value={d.note} onValue={(v) => set({ note: v })} />
      </div>
      {missing && (
        <div class="kv-dlg__hint" data-testid="reservation-missing">
          {t(missing)}
        </div>
      )}
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        <Button grow disabled={!canSave} disabledReason={missing ? t(missing) : undefined} loading={loading} onClick={save} data-testid="reservation-save">
          {t('action.save')}
        </Button>
      </div>
    </Modal>
  );
}
