import {
  ArrowLeftRight,
  Ban,
  Calendar,
  CircleCheck,
  Lightbulb,
  Pause,
  Play,
  Settings,
  Square,
  Wrench,
  X,
} from 'lucide-preact';
import { useState } from 'preact/hooks';
import type { BilliardReservation, BilliardTable } from '../bridge/types';
import { Button } from '../controls';
import { useT, type Translator } from '../i18n';
import { TimerDisplay } from './TimerDisplay';

const STATUSES = ['idle', 'playing', 'reserved', 'maintenance'] as const;
export type KnownStatus = (typeof STATUSES)[number];
export const statusOf = (s: string): KnownStatus => ((STATUSES as readonly string[]).includes(s) ? (s as KnownStatus) : 'idle');

const TYPE_KEYS: Record<string, string> = {
  standard: 'billiard.utils.type.standard',
  pool: 'billiard.utils.type.pool',
  snooker: 'billiard.utils.type.snooker',
  russian: 'billiard.utils.type.russian',
  american: 'billiard.utils.type.american',
  carom: 'billiard.utils.type.carom',
  vip: 'billiard.tableType.vip',
};

export function typeLabel(type: string, t: Translator): string {
  const key = TYPE_KEYS[type];
  return key ? t(key) : type;
}

/** The coming booking as the card shows it: client, time and the minutes left, as the core counted them. */
function BookingLine({ table, t }: { table: BilliardTable; t: Translator }) {
  const b = table.booking;
  if (!b) return null;
  return (
    <div class={`kv-tcard__soon${b.holds ? ' kv-tcard__soon--held' : ''}`} data-testid="card-booking">
      {b.minutesLeft > 0
        ? t('billiard.tableCard.bookingIn', { client: b.clientName, time: b.timeText, minutes: b.minutesLeftText })
        : t('billiard.tableCard.bookingNow', { client: b.clientName, time: b.timeText })}
    </div>
  );
}

export interface TableCardEvents {
  onStart(table: BilliardTable): void;
  onReservation(table: BilliardTable): void;
  onEnd(table: BilliardTable): void;
  onTransfer(table: BilliardTable): void;
  onExtend(table: BilliardTable, minutes: number): void;
  onCancelReservation(table: BilliardTable, reservation: BilliardReservation | null): void;
  onMarkReady(table: BilliardTable): void;
  onLight(table: BilliardTable): void;
  onSettings(table: BilliardTable): void;
  onExpired(table: BilliardTable): void;
  onPause(table: BilliardTable): void;
  onResume(table: BilliardTable): void;
  /** Opens the end dialog at its void form. */
  onVoid(table: BilliardTable): void;
}

/** How the grid lets the operator move a card: dragged onto another, or Alt with an arrow key. */
export interface CardMoving {
  onDragStart(): void;
  onDrop(): void;
  /** -1 earlier, +1 later. */
  onStep(step: -1 | 1): void;
  /** The one card of the grid the Tab key reaches (the others by the arrow keys). */
  tabStop: boolean;
  /** An arrow key without Alt on the card itself: the grid moves the focus. */
  onArrow(key: string): void;
  onFocus(): void;
}

export interface TableCardProps {
  table: BilliardTable;
  canTransfer: boolean;
  events: TableCardEvents;
  moving?: CardMoving;
}

export function TableCard({ table, canTransfer, events, moving }: TableCardProps) {
  // Only the card the grid's Tab stop is on offers its buttons to the Tab key; the arrow keys reach the others.
  const inner = moving && !moving.tabStop ? -1 : undefined;
  const nextReservation = table.nextReservation ?? null;
  const t = useT();
  const status = statusOf(table.status);
  const session = status === 'playing' ? table.activeSession ?? null : null;
  // The ring follows the core's mark, and also comes on the moment this card's
  // timer runs out rather than at the next refresh of the list.
  const [expiredAt, setExpiredAt] = useState<string | null>(null);
  const end = session?.scheduledEndAt ?? null;
  const overdue = !!table.overdue || (end !== null && expiredAt === end);

  let middle;
  // Only the status again (idle, maintenance): a phone leaves it out, so more tables fit a screen.
  let quiet = false;
  if (session) {
    middle = (
      <>
        <TimerDisplay
          startedAt={table.clockStartedAt ?? session.startedAt}
          scheduledEndAt={session.scheduledEndAt}
          pausedAt={session.pausedAt ?? null}
          estimate={table.estimateText ?? null}
          onExpired={() => {
            setExpiredAt(end);
            events.onExpired(table);
          }}
        />
        {table.timeUp && (
          <div class="kv-tcard__timeup" data-testid="card-time-up">
            {t('billiard.tableCard.timeUp')}
          </div>
        )}
        {session.scheduledEndAt && !table.paused && (
          <div class="kv-tcard__extend">
            {[15, 30].map((m) => (
              <button key={m} type="button" tabIndex={inner} class="kv-pill-btn" onClick={() => events.onExtend(table, m)}>
                {t('billiard.tableCard.extendMinutes', { minutes: m })}
              </button>
            ))}
          </div>
        )}
      </>
    );
  } else if (status === 'reserved' && nextReservation) {
    middle = (
      <div class="kv-tcard__booking">
        <div class="kv-tcard__client">{nextReservation.clientName}</div>
        <div class="kv-tcard__range tabular">
          {nextReservation.fromClockText} – {nextReservation.untilClockText}
        </div>
        <BookingLine table={table} t={t} />
      </div>
    );
  } else if (status === 'maintenance') {
    quiet = true;
    middle = <Wrench size={28} class="kv-tcard__wrench" aria-hidden="true" />;
  } else {
    quiet = !table.booking;
    middle = (
      <>
        <div class="kv-tcard__idle">{t('billiard.utils.status.idle')}</div>
        <BookingLine table={table} t={t} />
      </>
    );
  }

  const lightTip = table.lightInDoubt
    ? `${t('billiard.tableCard.lightInDoubt')} — ${t(table.lightIsOn ? 'billiard.tableCard.lightOff' : 'billiard.tableCard.lightOn')}`
    : table.lightDriver
      ? t(table.lightIsOn ? 'billiard.tableCard.lightOff' : 'billiard.tableCard.lightOn')
      : t('billiard.tableCard.noLightControl');

  return (
    <div
      class={`kv-tcard kv-tcard--${status}${overdue ? ' kv-tcard--overdue' : ''}${table.paused ? ' kv-tcard--paused' : ''}`}
      data-table-id={table.id}
      data-status={status}
      draggable={moving ? true : undefined}
      tabIndex={moving ? (moving.tabStop ? 0 : -1) : undefined}
      onFocus={moving ? (e) => e.target === e.currentTarget && moving.onFocus() : undefined}
      aria-keyshortcuts={moving ? 'Alt+ArrowLeft Alt+ArrowRight' : undefined}
      onDragStart={moving ? (e) => {
        e.dataTransfer?.setData('text/plain', table.id);
        moving.onDragStart();
      } : undefined}
      onDragOver={moving ? (e) => e.preventDefault() : undefined}
      onDrop={moving ? (e) => {
        e.preventDefault();
        moving.onDrop();
      } : undefined}
      onKeyDown={moving ? (e) => {
        if (e.target !== e.currentTarget || !e.key.startsWith('Arrow')) return;
        if (!e.altKey) {
          e.preventDefault();
          moving.onArrow(e.key);
          return;
        }
        // Earlier and later follow the reading direction.
        const rtl = getComputedStyle(e.currentTarget).direction === 'rtl';
        const back = e.key === 'ArrowUp' || e.key === (rtl ? 'ArrowRight' : 'ArrowLeft');
        const on = e.key === 'ArrowDown' || e.key === (rtl ? 'ArrowLeft' : 'ArrowRight');
        if (!back && !on) return;
        e.preventDefault();
        moving.onStep(back ? -1 : 1);
      } : undefined}
    >
      <div class="kv-tcard__head">
        <div class="kv-tcard__titles">
          <div class="kv-tcard__name" title={table.name}>
            {table.name}
          </div>
          <div class="kv-tcard__type">{typeLabel(table.type, t)}</div>
        </div>
        <span class="kv-tcard__badge" data-testid="card-badge">
          {table.paused && status === 'playing' ? t('billiard.tableCard.paused') : t(`billiard.utils.status.${status}`)}
        </span>
      </div>
      <div class={`kv-tcard__middle${quiet ? ' kv-tcard__middle--quiet' : ''}`}>{middle}</div>
      <div class="kv-tcard__actions">
        {status === 'idle' && (
          <Button tabIndex={inner} size="sm" grow leftIcon={<Play size={14} />} onClick={() => events.onStart(table)}>
            {t('billiard.tableCard.start')}
          </Button>
        )}
        {status === 'playing' && (
          <Button tabIndex={inner} size="sm" grow variant="danger" leftIcon={<Square size={14} />} onClick={() => events.onEnd(table)}>
            {t('billiard.tableCard.end')}
          </Button>
        )}
        {status === 'reserved' && (
          <Button tabIndex={inner} size="sm" grow leftIcon={<Play size={14} />} onClick={() => events.onStart(table)}>
            {t('billiard.tableCard.arrived')}
          </Button>
        )}
        {status === 'maintenance' && (
          <Button tabIndex={inner} size="sm" grow variant="ghost" leftIcon={<CircleCheck size={14} />} onClick={() => events.onMarkReady(table)}>
            {t('billiard.tableCard.ready')}
          </Button>
        )}
        {/* The icon buttons move as one group: beside the main button, or together on a line below it. */}
        <div class="kv-tcard__tools">
          {status === 'idle' && (
            <Button tabIndex={inner} size="sm" variant="ghost" tooltip={t('billiard.tableCard.reserve')} leftIcon={<Calendar size={16} />} onClick={() => events.onReservation(table)} />
          )}
          {status === 'playing' && (
            <>
              <Button tabIndex={inner}
                size="sm"
                variant="ghost"
                tooltip={t(table.paused ? 'billiard.tableCard.resume' : 'billiard.tableCard.pause')}
                data-testid="card-pause"
                leftIcon={table.paused ? <Play size={16} /> : <Pause size={16} />}
                onClick={() => (table.paused ? events.onResume(table) : events.onPause(table))}
              />
              <Button tabIndex={inner} size="sm" variant="ghost" tooltip={t('billiard.tableCard.void')} data-testid="card-void" leftIcon={<Ban size={16} />} onClick={() => events.onVoid(table)} />
              {canTransfer && (
                <Button tabIndex={inner} size="sm" variant="ghost" tooltip={t('billiard.tableCard.transfer')} leftIcon={<ArrowLeftRight size={16} />} onClick={() => events.onTransfer(table)} />
              )}
            </>
          )}
          {status === 'reserved' && (
            <Button tabIndex={inner} size="sm" variant="ghost" tooltip={t('action.cancel')} leftIcon={<X size={16} />} onClick={() => events.onCancelReservation(table, nextReservation)} />
          )}
          <Button tabIndex={inner}
            size="sm"
            variant="ghost"
            tooltip={lightTip}
            class={`${table.lightIsOn ? 'kv-tcard__light--on' : 'kv-tcard__light'}${table.lightInDoubt ? ' kv-tcard__light--doubt' : ''}`}
            data-light-doubt={table.lightInDoubt ? 'true' : undefined}
            leftIcon={<Lightbulb size={16} />}
            onClick={() => events.onLight(table)}
          />
          <Button tabIndex={inner} size="sm" variant="ghost" tooltip={t('billiard.tableCard.settings')} leftIcon={<Settings size={16} />} onClick={() => events.onSettings(table)} />
        </div>
      </div>
    </div>
  );
}
