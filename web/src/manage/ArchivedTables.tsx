import { useState } from 'preact/hooks';
import type { ArchivedTable, BilliardTable } from '../bridge/types';
import { Button, Select } from '../controls';
import { useT } from '../i18n';

export interface ArchivedTablesProps {
  /** The tables on the floor (any of them can be taken off; the core refuses one in play). */
  tables: BilliardTable[];
  archived: ArchivedTable[];
  onArchive(tableId: string, archived: boolean): void;
}

/** The Settings tab's block for tables off the floor: take one off, bring one back. */
export function ArchivedTables({ tables, archived, onArchive }: ArchivedTablesProps) {
  const t = useT();
  const [chosen, setChosen] = useState('');
  const pick = tables.some((x) => x.id === chosen) ? chosen : (tables[0]?.id ?? '');
  return (
    <div class="kv-archive">
      {tables.length > 0 && (
        <div class="kv-archive__take">
          <Select
            id="kv-archive-table"
            label={t('billiard.settings.archive.table')}
            value={pick}
            options={tables.map((x) => ({ value: x.id, label: x.name }))}
            onValue={setChosen}
          />
          <Button variant="secondary" disabled={!pick} onClick={() => pick && onArchive(pick, true)}>
            {t('billiard.settings.archive.take')}
          </Button>
        </div>
      )}
      {archived.length === 0 ? (
        <p class="kv-archive__empty">{t('billiard.settings.archive.empty')}</p>
      ) : (
        <ul class="kv-archive__list">
          {archived.map((x) => (
            <li key={x.id} class="kv-archive__row">
              <span class="kv-archive__name" title={x.name}>
                {x.name}
              </span>
              <Button variant="ghost" onClick={() => onArchive(x.id, false)}>
                {t('billiard.settings.archive.restore')}
              </Button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
