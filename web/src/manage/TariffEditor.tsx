import { useState } from 'preact/hooks';
import { Check, Plus, Trash2, X } from 'lucide-preact';
import type { BilliardTariff } from '../bridge/types';
import { Button, ConfirmDialog, Select, TextField } from '../controls';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';
import { DURATION_PRESETS, fieldsOf, presetLabel, type TariffFields } from './tariffs';

export interface TariffEditorProps {
  tariffs: BilliardTariff[];
  /** Adds a tariff with the next free duration; the core picks the defaults. */
  onAdd(): void;
  /** Saves a row's fields as typed; resolves with the core's refusal (nothing saved), or null once saved. */
  onSaveEdit(tariffId: string, fields: TariffFields): Promise<string | null>;
  onDelete(tariffId: string): void;
}

const CUSTOM = 'custom';

function TariffRow({ tariff, onSaveEdit, onDelete }: { tariff: BilliardTariff } & Omit<TariffEditorProps, 'tariffs' | 'onAdd'>) {
  const t = useT();
  const [editing, setEditing] = useState(false);
  const [f, setF] = useState<TariffFields>(() => fieldsOf(tariff));
  const [refusal, setRefusal] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const dur = tariff.durationText;

  if (!editing) {
    return (
      <div class="kv-tariff" data-tariff-id={tariff.id}>
        <div class="kv-tariff__text">
          <div class="kv-tariff__title">
            {dur}
            {tariff.name !== dur && <span class="kv-tariff__name"> · {tariff.name}</span>}
          </div>
          <div class="kv-tariff__price tabular">
            <MoneyText text={tariff.priceText} />
          </div>
        </div>
        <button
          type="button"
          class="kv-tariff__edit"
          onClick={() => {
            setF(fieldsOf(tariff));
            setRefusal(null);
            setEditing(true);
          }}
        >
          {t('billiard.tariff.edit')}
        </button>
        <button
          type="button"
          class="kv-tariff__delete"
          data-testid="tariff-delete"
          aria-label={t('billiard.tariff.delete')}
          title={t('billiard.tariff.delete')}
          onClick={() => setConfirming(true)}
        >
          <Trash2 size={14} aria-hidden="true" />
        </button>
        {confirming && (
          <ConfirmDialog
            title={t('billiard.tariff.deleteConfirm.title')}
            confirmLabel={t('billiard.tariff.delete')}
            cancelLabel={t('action.cancel')}
            onCancel={() => setConfirming(false)}
            onConfirm={() => {
              setConfirming(false);
              onDelete(tariff.id);
            }}
          >
            <p>{t('billiard.tariff.deleteConfirm.text', { name: tariff.name === dur ? dur : `${dur} · ${tariff.name}` })}</p>
          </ConfirmDialog>
        )}
      </div>
    );
  }

  const minutes = parseInt(f.minutes, 10);
  const preset = DURATION_PRESETS.includes(minutes) ? String(minutes) : CUSTOM;
  const idp = `tariff-${tariff.id}`;
  // The row stays open on a refusal, with the core's text beside the field it is about.
  const errorFor = (key: string) => (refusal !== null && refusal === t(key) ? refusal : undefined);
  const nameError = errorFor('billiard.error.tariffName');
  const minutesError = errorFor('billiard.error.tariffMinutes');
  const priceError = errorFor('billiard.error.tariffPrice');
  const otherError = refusal !== null && !nameError && !minutesError && !priceError ? refusal : null;
  const save = async () => {
    setSaving(true);
    setRefusal(null);
    const refused = await onSaveEdit(tariff.id, f);
    setSaving(false);
    if (refused === null) setEditing(false);
    else setRefusal(refused);
  };
  return (
    <div class="kv-tariff kv-tariff--editing" data-tariff-id={tariff.id}>
      <div class="kv-tariff__grid">
        <TextField id={`${idp}-name`} size="md" label={t('billiard.tariff.nameLabel')} value={f.name} onValue={(v) => setF({ ...f, name: v })} error={nameError} />
        <Select
          id={`${idp}-preset`}
          label={t('billiard.tariff.durationLabel')}
          value={preset}
          onValue={(v) => v !== CUSTOM && setF({ ...f, minutes: v })}
          options={[
            ...DURATION_PRESETS.map((m) => ({ value: String(m), label: presetLabel(m, t) })),
            { value: CUSTOM, label: t('billiard.tariff.customDuration') },
          ]}
        />
        <TextField id={`${idp}-minutes`} type="number" label={t('billiard.tariff.customMinutesLabel')} value={f.minutes} onValue={(v) => setF({ ...f, minutes: v })} error={minutesError} />
        <div class="kv-tariff__wide">
          <TextField id={`${idp}-price`} type="number" label={t('billiard.tariff.priceLabel')} value={f.price} onValue={(v) => setF({ ...f, price: v })} error={priceError} />
        </div>
      </div>
      {otherError && (
        <div class="kv-tariff__error" role="alert">
          {otherError}
        </div>
      )}
      <div class="kv-tariff__buttons">
        <Button
          size="sm"
          grow
          leftIcon={<Check size={14} />}
          loading={saving}
          onClick={() => void save()}
        >
          {t('action.save')}
        </Button>
        <Button
          size="sm"
          variant="ghost"
          leftIcon={<X size={14} />}
          onClick={() => {
            setF(fieldsOf(tariff));
            setRefusal(null);
            setEditing(false);
          }}
        >
          {t('action.cancel')}
        </Button>
      </div>
    </div>
  );
}

export function TariffEditor({ tariffs, onAdd, onSaveEdit, onDelete }: TariffEditorProps) {
  const t = useT();
  const ordered = tariffs; // in the core's display order
  return (
    <div class="kv-tariffs">
      {ordered.length === 0 && <div class="kv-tariffs__empty">{t('billiard.tariff.empty')}</div>}
      {ordered.map((x) => (
        <TariffRow key={x.id} tariff={x} onSaveEdit={onSaveEdit} onDelete={onDelete} />
      ))}
      <div>
        <Button variant="ghost" leftIcon={<Plus size={16} />} onClick={onAdd} data-testid="tariff-add">
          {t('billiard.tariff.addBtn')}
        </Button>
      </div>
    </div>
  );
}
