import { CalendarClock, Pencil, X } from 'lucide-preact';
import type { BilliardReservation, BilliardTable } from '../bridge/types';
import { useState } from 'preact/hooks';
import { Button, ConfirmDialog } from '../controls';
import { useT } from '../i18n';

export interface ReservationListProps {
  reservations: BilliardReservation[];
  tables: BilliardTable[];
  onAdd(): void;
  onConfirm(id: string): void;
  onArrived(reservation: BilliardReservation): void;
  onEdit(reservation: BilliardReservation): void;
  onCancel(id: string): void;
}

const STATUS_COLOURS: Record<string, string> = {
  pending: '#f59e0b',
  confirmed: '#2563eb',
  arrived: '#16a34a',
  cancelled: '#9ca3af',
  no_show: '#dc2626',
};

export function ReservationList({ reservations, tables, onAdd, onConfirm, onArrived, onEdit, onCancel }: ReservationListProps) {
  const t = useT();
  // The booking whose ✕ was pressed, asked about before it is cancelled.
  const [cancelling, setCancelling] = useState<BilliardReservation | null>(null);
  if (reservations.length === 0) {
    return (
      <div class="kv-empty">
        <CalendarClock size={36} class="kv-empty__icon" aria-hidden="true" />
        <div class="kv-empty__text">{t('billiard.reservations.emptyTitle')}</div>
        <Button onClick={onAdd}>{t('billiard.reservations.addBtn')}</Button>
      </div>
    );
  }
  return (
    <div class="kv-reservations">
      {reservations.map((r) => {
        const status = r.status in STATUS_COLOURS ? r.status : 'pending';
        const colour = STATUS_COLOURS[status]!;
        const tableName = r.tableName ?? tables.find((x) => x.id === r.tableId)?.name ?? r.tableId;
        return (
          <div key={r.id} class="kv-res" data-reservation-id={r.id}>
            <div class="kv-res__text">
              <div class="kv-res__line1">
                <span class="kv-res__client" title={r.clientName}>
                  {r.clientName}
                </span>
                {r.clientPhone && (
                  <span class="kv-res__phone tabular" dir="ltr">
                    {r.clientPhone}
                  </span>
                )}
                <span class="kv-res__status" style={{ color: colour, background: `${colour}18`, borderColor: `${colour}33` }}>
                  {t(`billiard.reservationStatus.${status}`)}
                </span>
              </div>
              <div class="kv-res__line2 tabular">
                <span class="kv-res__table" title={tableName} tabIndex={0}>
                  {tableName}
                </span>
                <span class="kv-res__when">
                  {' · '}
                  {r.fromText} – {r.untilClockText}
                </span>
              </div>
              {r.note && <div class="kv-res__note">{r.note}</div>}
            </div>
            <div class="kv-res__buttons">
              {status === 'pending' && (
                <Button size="sm" onClick={() => onConfirm(r.id)}>
                  {t('billiard.reservations.confirmBtn')}
                </Button>
              )}
              {status === 'confirmed' && (
                <Button size="sm" onClick={() => onArrived(r)}>
                  {t('billiard.reservations.arrivedBtn')}
                </Button>
              )}
              <Button size="sm" variant="ghost" tooltip={t('billiard.res.editTitle')} leftIcon={<Pencil size={14} />} onClick={() => onEdit(r)} />
              <Button size="sm" variant="ghost" class="kv-res__cancel" tooltip={t('action.cancel')} leftIcon={<X size={14} />} onClick={() => setCancelling(r)} />
            </div>
          </div>
        );
      })}
      {cancelling && (
        <ConfirmDialog
          title={t('billiard.res.cancelConfirm.title')}
          confirmLabel={t('billiard.res.cancelConfirm.confirm')}
          cancelLabel={t('billiard.res.cancelConfirm.keep')}
          onCancel={() => setCancelling(null)}
          onConfirm={() => {
            onCancel(cancelling.id);
            setCancelling(null);
          }}
        >
          <p>
            {t('billiard.res.cancelConfirm.text', {
              client: cancelling.clientName,
              time: cancelling.fromText,
              table: cancelling.tableName ?? tables.find((x) => x.id === cancelling.tableId)?.name ?? cancelling.tableId,
            })}
          </p>
        </ConfirmDialog>
      )}
    </div>
  );
}
