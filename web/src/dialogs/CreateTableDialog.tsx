import { useEffect, useRef } from 'preact/hooks';
import { Button, Modal, Select, TextField } from '../controls';
import { useT } from '../i18n';

export const TABLE_TYPES = ['standard', 'pool', 'snooker', 'russian', 'carom', 'vip'] as const;

export interface CreateTableDraft {
  name: string;
  type: string;
}
export const EMPTY_TABLE_DRAFT: CreateTableDraft = { name: '', type: 'standard' };

export interface CreateTableDialogProps {
  open: boolean;
  loading: boolean;
  /** The fields live with the floor page, so Cancel keeps what was typed. */
  draft: CreateTableDraft;
  onDraft(draft: CreateTableDraft): void;
  onClose(): void;
  onCreate(name: string, type: string): void;
}

export function CreateTableDialog({ open, loading, draft, onDraft, onClose, onCreate }: CreateTableDialogProps) {
  const t = useT();
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (open) panel.current?.querySelector<HTMLInputElement>('#create-table-name')?.focus();
  }, [open]);
  if (!open) return null;
  const name = draft.name.trim();
  const add = () => {
    if (!name) return;
    onCreate(name, draft.type);
    onDraft(EMPTY_TABLE_DRAFT);
  };
  return (
    <Modal open onClose={onClose} width={384} title={t('billiard.createTable.title')}>
      <div ref={panel} class="kv-dlg__fields">
        <TextField
          id="create-table-name"
          label={t('billiard.createTable.nameLabel')}
          placeholder={t('billiard.createTable.namePlaceholder')}
          value={draft.name}
          onValue={(v) => onDraft({ ...draft, name: v })}
        />
        <Select
          id="create-table-type"
          label={t('billiard.createTable.typeLabel')}
          value={draft.type}
          onValue={(v) => onDraft({ ...draft, type: v })}
          options={TABLE_TYPES.map((x) => ({ value: x, label: t(`billiard.tableType.${x}`) }))}
        />
        <div class="kv-dlg__note">{t('billiard.createTable.hint')}</div>
      </div>
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        <Button grow disabled={!name} loading={loading} onClick={add} data-testid="create-table-confirm">
          {t('action.add')}
        </Button>
      </div>
    </Modal>
  );
}
