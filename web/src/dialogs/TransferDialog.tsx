import { useEffect, useState } from 'preact/hooks';
import { ArrowLeftRight } from 'lucide-preact';
import type { BilliardTable } from '../bridge/types';
import { Button, Modal, Select } from '../controls';
import { useT } from '../i18n';

export interface TransferDialogProps {
  open: boolean;
  loading: boolean;
  fromTable: BilliardTable | null;
  /** The floor's tables. */
  tables: BilliardTable[];
  /** The tables the core offers as targets (idle, other than the source), in its order. */
  targets: string[];
  onClose(): void;
  onConfirm(from: BilliardTable, to: BilliardTable): void;
}

export function TransferDialog({ open, loading, fromTable, tables, targets, onClose, onConfirm }: TransferDialogProps) {
  const t = useT();
  const candidates = targets.map((id) => tables.find((x) => x.id === id)).filter((x): x is BilliardTable => !!x);
  const ids = candidates.map((x) => x.id).join(',');
  const [target, setTarget] = useState('');
  useEffect(() => {
    if (open) setTarget(candidates[0]?.id ?? '');
    // The first candidate is taken again whenever the candidate list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, ids]);
  if (!open || !fromTable) return null;
  const chosen = candidates.find((x) => x.id === target) ?? null;
  return (
    <Modal
      open
      onClose={onClose}
      width={448}
      bordered
      title={
        <span class="kv-dlg__title-icon">
          <ArrowLeftRight size={18} aria-hidden="true" />
          {t('billiard.transfer.title', { tableName: fromTable.name })}
        </span>
      }
    >
      {candidates.length === 0 ? (
        <div class="kv-dlg__empty">{t('billiard.transfer.noIdleTables')}</div>
      ) : (
        <Select
          id="transfer-target"
          label={t('billiard.transfer.selectTable')}
          value={target}
          onValue={setTarget}
          options={candidates.map((x) => ({ value: x.id, label: x.name }))}
        />
      )}
      <div class="kv-dlg__buttons">
        <Button variant="ghost" grow onClick={onClose}>
          {t('action.cancel')}
        </Button>
        <Button grow disabled={!chosen} loading={loading} onClick={() => chosen && onConfirm(fromTable, chosen)}>
          {t('billiard.transfer.confirm')}
        </Button>
      </div>
    </Modal>
  );
}
