import { useState } from 'preact/hooks';
import { Check, Plus, Trash2, X } from 'lucide-preact';
import type { BilliardTable, RateRule } from '../bridge/types';
import { Button, Select, TextField } from '../controls';
import { useT, type Translator } from '../i18n';
import { MoneyText } from '../i18n/Money';
import { typeLabel } from '../floor/TableCard';
import type { FormAnswer, RateRuleForm } from '../floor/actions';

export interface RateRuleEditorProps {
  rules: RateRule[];
  tables: BilliardTable[];
  /** The table types in use on the floor. */
  tableTypes: string[];
  /** Saves the fields as typed; the core answers its refusals under the fields' names. */
  onSave(form: RateRuleForm): Promise<FormAnswer>;
  onDelete(ruleId: string): void;
}

const DAYS = [0, 1, 2, 3, 4, 5, 6];
const NEW = '';

const formOf = (r: RateRule): RateRuleForm => ({
  id: r.id,
  name: r.name,
  allDay: r.allDay,
  days: r.allDay ? [...DAYS] : r.days,
  start: r.allDay ? '18:00' : r.start,
  end: r.allDay ? '20:00' : r.end,
  rateKind: r.rateKind,
  rate: String(r.rate),
  tableIds: r.tableIds,
  tableTypes: r.tableTypes,
});

const blankForm = (): RateRuleForm => ({
  name: '',
  allDay: false,
  days: [...DAYS],
  start: '18:00',
  end: '20:00',
  rateKind: 'hourly',
  rate: '',
  tableIds: [],
  tableTypes: [],
});

const toggled = <T,>(list: T[], v: T, on: boolean) => (on ? [...list.filter((x) => x !== v), v] : list.filter((x) => x !== v));

function whenText(r: RateRule, t: Translator): string {
  if (r.allDay) return t('billiard.rateRule.always');
  const days = r.days.length === 7 ? '' : `${r.days.map((d) => t(`billiard.analytics.weekday.${d}`)).join(', ')} · `;
  return `${days}${r.start}–${r.end}`;
}

function targetText(r: RateRule, tables: BilliardTable[], t: Translator): string {
  const names = [
    ...r.tableIds.map((id) => tables.find((x) => x.id === id)?.name ?? id),
    ...r.tableTypes.map((ty) => typeLabel(ty, t)),
  ];
  return names.length ? names.join(', ') : t('billiard.rateRule.everyTable');
}

function RuleForm({
  initial,
  tables,
  tableTypes,
  onSave,
  onClose,
}: { initial: RateRuleForm; onClose(): void } & Pick<RateRuleEditorProps, 'tables' | 'tableTypes' | 'onSave'>) {
  const t = useT();
  const [f, setF] = useState<RateRuleForm>(initial);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [saving, setSaving] = useState(false);
  const idp = `rate-rule-${initial.id ?? 'new'}`;
  const save = async () => {
    setSaving(true);
    const answer = await onSave(f);
    setSaving(false);
    if (answer.saved) onClose();
    else setErrors(answer.errors);
  };
  const types = [...new Set([...tableTypes, ...f.tableTypes])];
  return (
    <div class="kv-tariff kv-tariff--editing kv-rule-form" data-testid="rate-rule-form">
      <div class="kv-tariff__grid">
        <div class="kv-tariff__wide">
          <TextField id={`${idp}-name`} label={t('billiard.rateRule.name')} value={f.name} onValue={(name) => setF({ ...f, name })} error={errors.name} />
        </div>
        <label class="kv-check kv-tariff__wide">
          <input type="checkbox" data-testid="rate-rule-all-day" checked={f.allDay} onChange={(e) => setF({ ...f, allDay: (e.currentTarget as HTMLInputElement).checked })} />
          <span>{t('billiard.rateRule.allDay')}</span>
        </label>
        {!f.allDay && (
          <>
            <fieldset class="kv-rule-days kv-tariff__wide" aria-invalid={errors.days ? true : undefined}>
              <legend class="kv-field__label">{t('billiard.rateRule.days')}</legend>
              <div class="kv-rule-chips">
                {DAYS.map((d) => (
                  <label class="kv-chip" key={d}>
                    <input type="checkbox" checked={f.days.includes(d)} onChange={(e) => setF({ ...f, days: toggled(f.days, d, (e.currentTarget as HTMLInputElement).checked) })} />
                    <span>{t(`billiard.analytics.weekday.${d}`)}</span>
                  </label>
                ))}
              </div>
              {errors.days && <div class="kv-field__error">{errors.days}</div>}
            </fieldset>
            <TextField id={`${idp}-start`} type="time" label={t('billiard.rateRule.start')} value={f.start} onValue={(start) => setF({ ...f, start })} error={errors.start} />
            <TextField id={`${idp}-end`} type="time" label={t('billiard.rateRule.end')} value={f.end} onValue={(end) => setF({ ...f, end })} error={errors.end} />
          </>
        )}
        <Select
          id={`${idp}-kind`}
          label={t('billiard.rateRule.kind')}
          value={f.rateKind}
          onValue={(v) => setF({ ...f, rateKind: v === 'percent' ? 'percent' : 'hourly' })}
          options={[
            { value: 'hourly', label: t('billiard.rateRule.kindHourly') },
            { value: 'percent', label: t('billiard.rateRule.kindPercent') },
          ]}
        />
        <TextField
          id={`${idp}-rate`}
          type="number"
          label={t(f.rateKind === 'percent' ? 'billiard.rateRule.percent' : 'billiard.rateRule.rate')}
          value={f.rate}
          onValue={(rate) => setF({ ...f, rate })}
          error={errors.rate}
        />
        <fieldset class="kv-rule-targets kv-tariff__wide">
          <legend class="kv-field__label">{t('billiard.rateRule.tables')}</legend>
          <div class="kv-rule-chips">
            {tables.map((x) => (
              <label class="kv-chip" key={x.id}>
                <input type="checkbox" checked={f.tableIds.includes(x.id)} onChange={(e) => setF({ ...f, tableIds: toggled(f.tableIds, x.id, (e.currentTarget as HTMLInputElement).checked) })} />
                <span>{x.name}</span>
              </label>
            ))}
          </div>
          {types.length > 0 && <div class="kv-field__label kv-rule-types-label">{t('billiard.rateRule.types')}</div>}
          <div class="kv-rule-chips">
            {types.map((ty) => (
              <label class="kv-chip" key={ty}>
                <input type="checkbox" checked={f.tableTypes.includes(ty)} onChange={(e) => setF({ ...f, tableTypes: toggled(f.tableTypes, ty, (e.currentTarget as HTMLInputElement).checked) })} />
                <span>{typeLabel(ty, t)}</span>
              </label>
            ))}
          </div>
          <div class={errors.tables ? 'kv-field__error' : 'kv-field__hint'}>{errors.tables ?? (f.tableIds.length + f.tableTypes.length === 0 ? t('billiard.rateRule.everyTable') : '')}</div>
        </fieldset>
      </div>
      {errors[''] && (
        <div class="kv-tariff__error" role="alert">
          {errors['']}
        </div>
      )}
      <div class="kv-tariff__buttons">
        <Button size="sm" grow leftIcon={<Check size={14} />} loading={saving} onClick={() => void save()} data-testid="rate-rule-save">
          {t('action.save')}
        </Button>
        <Button size="sm" variant="ghost" leftIcon={<X size={14} />} onClick={onClose}>
          {t('action.cancel')}
        </Button>
      </div>
    </div>
  );
}

/** The hall's rate rules on the tariffs card: time-of-day rates and the tables' own rates. */
export function RateRuleEditor({ rules, tables, tableTypes, onSave, onDelete }: RateRuleEditorProps) {
  const t = useT();
  // The rule being edited: its id, NEW for a new one, null for none.
  const [editing, setEditing] = useState<string | null>(null);
  const close = () => setEditing(null);
  return (
    <div class="kv-tariffs kv-rules" data-testid="rate-rules">
      {rules.length === 0 && editing !== NEW && <div class="kv-tariffs__empty">{t('billiard.rateRule.empty')}</div>}
      {rules.map((r) =>
        editing === r.id ? (
          <RuleForm key={r.id} initial={formOf(r)} tables={tables} tableTypes={tableTypes} onSave={onSave} onClose={close} />
        ) : (
          <div class="kv-tariff" key={r.id} data-rule-id={r.id}>
            <div class="kv-tariff__text">
              <div class="kv-tariff__title">
                {r.name}
                <span class="kv-tariff__name"> · {whenText(r, t)}</span>
              </div>
              <div class="kv-tariff__price tabular">
                {r.rateKind === 'hourly' ? <MoneyText text={r.rateText} /> : r.rateText} <span class="kv-rule__target">· {targetText(r, tables, t)}</span>
              </div>
            </div>
            <button type="button" class="kv-tariff__edit" onClick={() => setEditing(r.id)}>
              {t('billiard.tariff.edit')}
            </button>
            <button
              type="button"
              class="kv-tariff__delete"
              data-testid="rate-rule-delete"
              aria-label={t('billiard.rateRule.delete')}
              title={t('billiard.rateRule.delete')}
              onClick={() => onDelete(r.id)}
            >
              <Trash2 size={14} aria-hidden="true" />
            </button>
          </div>
        ),
      )}
      {editing === NEW ? (
        <RuleForm initial={blankForm()} tables={tables} tableTypes={tableTypes} onSave={onSave} onClose={close} />
      ) : (
        <div>
          <Button variant="ghost" leftIcon={<Plus size={16} />} onClick={() => setEditing(NEW)} data-testid="rate-rule-add">
            {t('billiard.rateRule.add')}
          </Button>
        </div>
      )}
    </div>
  );
}
