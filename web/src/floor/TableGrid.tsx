import { useMemo, useState } from 'preact/hooks';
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
}

export function TableGrid({ tables, events, transferPossible, onAddTable }: TableGridProps) {
  const t = useT();
  const [filter, setFilter] = useState<Filter>('all');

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
      <div class="kv-grid">
        {shown.map((x) => (
          <TableCard
            key={x.id}
            table={x}
            canTransfer={transferPossible}
            events={events}
          />
        ))}
      </div>
    </div>
  );
}
