import { useState } from 'preact/hooks';
import { TriangleAlert } from 'lucide-preact';
import type { FloorConflicts, PaidTwice } from '../bridge/types';
import { Button, Card, TextField } from '../controls';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';

export interface ConflictEvents {
  onKeepBoth(sessionId: string): Promise<unknown>;
  onVoid(sessionId: string, transactionId: string, reason: string): Promise<unknown>;
}

function PaidTwiceRow({ play, events }: { play: PaidTwice; events: ConflictEvents }) {
  const t = useT();
  // The payment being voided and the reason typed for it (form state only:
  // whether the void is allowed is the core's to say).
  const [voiding, setVoiding] = useState<string | null>(null);
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  const act = (p: Promise<unknown>) => {
    setBusy(true);
    void p.finally(() => setBusy(false));
  };
  return (
    <li class="kv-conflict" data-testid="conflict-paid-twice">
      <div class="kv-conflict__title">
        {t('billiard.conflict.paidTwice', { table: play.tableName ?? '—' })}
      </div>
      <div class="kv-conflict__hint">{t('billiard.conflict.paidTwiceHint')}</div>
      <ul class="kv-conflict__payments">
        {play.payments.map((p) => (
          <li key={p.id} class="kv-conflict__payment">
            <span class="kv-conflict__amount tabular">
              <MoneyText text={p.amountText} />
            </span>
            <span class="kv-conflict__time">{p.createdText}</span>
            {voiding === p.id ? (
              <span class="kv-conflict__void">
                <TextField
                  label={t('billiard.conflict.voidReason')}
                  value={reason}
                  onValue={setReason}
                  placeholder={t('billiard.conflict.voidReasonPlaceholder')}
                />
                <Button
                  variant="danger"
                  size="sm"
                  loading={busy}
                  onClick={() => act(events.onVoid(play.sessionId, p.id, reason).then(() => setVoiding(null)))}
                >
                  {t('billiard.conflict.voidConfirm')}
                </Button>
                <Button variant="ghost" size="sm" onClick={() => setVoiding(null)}>
                  {t('action.cancel')}
                </Button>
              </span>
            ) : (
              <Button
                variant="outline"
                size="sm"
                onClick={() => {
                  setVoiding(p.id);
                  setReason('');
                }}
              >
                {t('billiard.conflict.void')}
              </Button>
            )}
          </li>
        ))}
      </ul>
      <Button variant="secondary" size="sm" loading={busy && voiding === null} onClick={() => act(events.onKeepBoth(play.sessionId))}>
        {t('billiard.conflict.keepBoth')}
      </Button>
    </li>
  );
}

/** Conflicts between the hall's devices, for the operator to settle; nothing when there are none. */
export function ConflictsPanel({ conflicts, events }: { conflicts: FloorConflicts; events: ConflictEvents }) {
  const t = useT();
  if (conflicts.paidTwice.length === 0 && conflicts.playedTwice.length === 0) return null;
  return (
    <Card class="kv-conflicts">
      <div class="kv-conflicts__heading" role="alert">
        <TriangleAlert size={18} aria-hidden="true" />
        <span>{t('billiard.conflict.title')}</span>
      </div>
      <ul class="kv-conflicts__list">
        {conflicts.paidTwice.map((play) => (
          <PaidTwiceRow key={play.sessionId} play={play} events={events} />
        ))}
        {conflicts.playedTwice.map((table) => (
          <li key={table.tableId} class="kv-conflict" data-testid="conflict-played-twice">
            <div class="kv-conflict__title">{t('billiard.conflict.playedTwice', { table: table.tableName })}</div>
            <div class="kv-conflict__hint">{t('billiard.conflict.playedTwiceHint', { count: table.sessions.length })}</div>
          </li>
        ))}
      </ul>
    </Card>
  );
}
