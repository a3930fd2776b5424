import { useEffect, useState } from 'preact/hooks';
import type { BilliardReservation, BilliardTable, BilliardTariff, ReservationRequest, ReservationStatus } from '../bridge/types';
import { Button, Modal, Select, TextField } from '../controls';
import { useT } from '../i18n';
import { fromLocalInput, overlappingBooking, toLocalInput } from './reservation';

export interface ReservationDialogProps {
  open: boolean;
  loading: boolean;
  tables: BilliardTable[];
  tariffs: BilliardTariff[];
  reservations: BilliardReservation[];
  businessId: string;
  existing: BilliardReservation | null;
  defaultTableId: string | null;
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

function initialDraft(p: ReservationDialogProps): Draft {
  const e = p.existing;
  if (e) {
    return {
      tableId: e.tableId,
      clientName: e.clientName,
      phone: e.clientPhone ?? '',
      from: toLocalInput(Date.parse(e.reservedFrom)),
      until: toLocalInput(Date.parse(e.reservedUntil)),
      tariffId: e.tariffId ?? '',
      status: (STATUSES as string[]).includes(e.status) ? (e.status as ReservationStatus) : 'pending',
      note: e.note ?? '',
    };
  }
  const now = Date.now();
  const preset = p.defaultTableId && p.tables.some((x) => x.id === p.defaultTableId) ? p.defaultTableId : p.tables[0]?.id ?? '';
  return {
    tableId: preset,
    clientName: '',
    phone: '',
    from: toLocalInput(now + 30 * 60_000),
    until: toLocalInput(now + 2 * 3600_000),
    tariffId: '',
    status: 'pending',
    note: '',
  };
}

export function ReservationDialog(props: ReservationDialogProps) {
  const { open, loading, tables, tariffs, reservations, businessId, existing, onClose, onSave } = props;
  const t = useT();
  const [d, setD] = useState<Draft>(() => initialDraft(props));
  useEffect(() => {
    if (open) setD(initialDraft(props));
    // The fields are set each time the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, existing?.id, props.defaultTableId]);
  if (!open) return null;

  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });
  const fromMs = fromLocalInput(d.from);
  const untilMs = fromLocalInput(d.until);
  const timesSet = fromMs !== null && untilMs !== null;
  const invalidRange = timesSet && untilMs! <= fromMs!;
  const tableChosen = tables.some((x) => x.id === d.tableId);
  const clash =
    tableChosen && timesSet && !invalidRange ? overlappingBooking(reservations, d.tableId, fromMs!, untilMs!, existing?.id ?? null) : null;
  const canSave = d.clientName.trim() !== '' && timesSet && tableChosen && !invalidRange;
  // What still keeps Save disabled, said next to it (a wrong range has its own notice above).
  const missing = !tableChosen
    ? 'billiard.res.needTable'
    : d.clientName.trim() === ''
      ? 'billiard.res.needClient'
      : fromMs === null
        ? 'billiard.res.needStart'
        : untilMs === null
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
        reservedFrom: new Date(fromMs!).toISOString(),
        reservedUntil: new Date(untilMs!).toISOString(),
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
        {clash && <div class="kv-dlg__notice kv-dlg__notice--warning">{t('billiard.res.overlapWarning', { client: clash.clientName })}</div>}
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
