import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { CircleDot, Plus } from 'lucide-preact';
import type { BilliardTable } from '../bridge/types';
import { Button } from '../controls';
import { useT } from '../i18n';
import { TableCard, type TableCardEvents } from './TableCard';

type Filter = 'all' | 'playing' | 'idle' | 'reserved' | 'maintenance';

export interface TableGridProps {
  /** The floor's tables as the core sends them, each with its tariff, overdue mark and next booking. */
  tables: BilliardTable[];
  events: TableCardEvents;
  /** At least one table is idle (the core's answer). */
  transferPossible: boolean;
  onAddTable(): void;
  /** Puts a table at a place on the floor (0 first); the core keeps the order. */
  onMove?(tableId: string, position: number): void;
}

export function TableGrid({ tables, events, transferPossible, onAddTable, onMove }: TableGridProps) {
  const t = useT();
  const [filter, setFilter] = useState<Filter>('all');
  // The card being dragged, and the one to keep the keyboard's focus after a move.
  const dragged = useRef<string | null>(null);
  const [focusAfterMove, setFocusAfterMove] = useState<string | null>(null);
  // The card the Tab key reaches: the last one focused, else the first.
  const [tabStop, setTabStop] = useState<string | null>(null);
  const grid = useRef<HTMLDivElement>(null);
  // Arrow keys go between cards as they stand on screen: left and right along a row, up and down a column.
  const arrow = (from: number, key: string) => {
    const cells = [...(grid.current?.querySelectorAll<HTMLElement>(':scope > .kv-tcard') ?? [])];
    const here = cells[from];
    if (!here) return;
    const rtl = getComputedStyle(here).direction === 'rtl';
    const columns = cells.filter((c) => c.offsetTop === cells[0]!.offsetTop).length || 1;
    const step = { ArrowRight: rtl ? -1 : 1, ArrowLeft: rtl ? 1 : -1, ArrowDown: columns, ArrowUp: -columns }[key];
    if (step === undefined) return;
    cells[Math.min(cells.length - 1, Math.max(0, from + step))]?.focus();
  };
  useEffect(() => {
    if (!focusAfterMove) return;
    document.querySelector<HTMLElement>(`.kv-grid [data-table-id="${CSS.escape(focusAfterMove)}"]`)?.focus();
  }, [tables, focusAfterMove]);

  const counts = useMemo(() => {
    const c = { all: tables.length, playing: 0, idle: 0, reserved: 0, maintenance: 0 };
    for (const x of tables) if (x.status in c && x.status !== 'all') c[x.status as Exclude<Filter, 'all'>] += 1;
    return c;
  }, [tables]);
  const shown = useMemo(() => (filter === 'all' ? tables : tables.filter((x) => x.status === filter)), [tables, filter]);

  if (tables.length === 0) {
    return (
      <div class="kv-empty">
        <CircleDot size={40} class="kv-empty__icon" aria-hidden="true" />
        <div class="kv-empty__text">{t('billiard.grid.noTables')}</div>
        <Button leftIcon={<Plus size={16} />} onClick={onAddTable}>
          {t('billiard.grid.addTable')}
        </Button>
      </div>
    );
  }

  const chips: { key: Filter; label: string }[] = [
    { key: 'all', label: t('common.all') },
    { key: 'playing', label: t('billiard.utils.status.playing') },
    { key: 'idle', label: t('billiard.utils.status.idle') },
  ];
  if (counts.reserved > 0) chips.push({ key: 'reserved', label: t('billiard.utils.status.reserved') });
  if (counts.maintenance > 0) chips.push({ key: 'maintenance', label: t('billiard.utils.status.maintenance') });

  return (
    <div class="kv-grid-wrap">
      {tables.length > 1 && (
        <div class="kv-chips">
          {chips.map((c) => (
            <button key={c.key} type="button" class={`kv-chip${filter === c.key ? ' kv-chip--on' : ''}`} aria-pressed={filter === c.key} onClick={() => setFilter(c.key)}>
              {c.label}
              <span class="kv-chip__count tabular">{counts[c.key]}</span>
            </button>
          ))}
        </div>
      )}
      <div class="kv-grid" ref={grid}>
        {shown.map((x, i) => (
          <TableCard
            key={x.id}
            table={x}
            canTransfer={transferPossible}
            events={events}
            // The whole floor's order: moved only while every table shows.
            moving={
              onMove && filter === 'all'
                ? {
                    onDragStart: () => (dragged.current = x.id),
                    onDrop: () => {
                      const from = dragged.current;
                      dragged.current = null;
                      if (from && from !== x.id) onMove(from, i);
                    },
                    onStep: (step) => {
                      const to = i + step;
                      if (to < 0 || to >= shown.length) return;
                      setFocusAfterMove(x.id);
                      onMove(x.id, to);
                    },
                    tabStop: (shown.some((s) => s.id === tabStop) ? tabStop : shown[0]?.id) === x.id,
                    onArrow: (key) => arrow(i, key),
                    onFocus: () => setTabStop(x.id),
                  }
                : undefined
            }
          />
        ))}
      </div>
    </div>
  );
}
