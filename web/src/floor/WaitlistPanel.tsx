import { useState } from 'preact/hooks';
import { Users } from 'lucide-preact';
import type { WaitlistDraft, WaitlistView, WaitingParty } from '../bridge/types';
import { Button, Card, ConfirmDialog, TextField } from '../controls';
import { useT } from '../i18n';

export interface WaitlistEvents {
  /** Resolves true when the core took the party (the form then empties). */
  onAdd(party: WaitlistDraft): Promise<boolean>;
  onSeat(partyId: string, tableId: string): Promise<unknown>;
  onRemove(partyId: string): Promise<unknown>;
}

const EMPTY: WaitlistDraft = { partyName: '', partySize: '2', phone: '', note: '' };

/**
 * The waitlist beside the floor: the offers of free tables first, then the parties in the order
 * they came with the waits the core worked out, then the form that adds one. Every figure and
 * every question is the core's; the page keeps only what is typed.
 */
export function WaitlistPanel({ waitlist, events }: { waitlist: WaitlistView; events: WaitlistEvents }) {
  const t = useT();
  const [draft, setDraft] = useState<WaitlistDraft>(EMPTY);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<WaitingParty | null>(null);
  const [busy, setBusy] = useState(false);
  const edit = (k: keyof WaitlistDraft) => (v: string) => setDraft((d) => ({ ...d, [k]: v }));
  const add = (e: Event) => {
    e.preventDefault();
    setAdding(true);
    void events
      .onAdd(draft)
      .then((ok) => ok && setDraft(EMPTY))
      .finally(() => setAdding(false));
  };
  return (
    <div class="kv-waitlist" data-testid="waitlist">
    <Card>
      <div class="kv-waitlist__heading">
        <Users size={18} aria-hidden="true" />
        <span>{t('billiard.waitlist.title')}</span>
        {waitlist.parties.length > 0 && <span class="kv-tab__count tabular">{waitlist.parties.length}</span>}
      </div>
      {waitlist.offers.length > 0 && (
        <ul class="kv-waitlist__offers">
          {waitlist.offers.map((o) => (
            <li key={`${o.partyId}|${o.tableId}`} class="kv-waitlist__offer" data-testid="waitlist-offer">
              <span>{o.text}</span>
              <Button size="sm" onClick={() => void events.onSeat(o.partyId, o.tableId)}>
                {t('billiard.waitlist.seat')}
              </Button>
            </li>
          ))}
        </ul>
      )}
      {waitlist.parties.length === 0 ? (
        <div class="kv-waitlist__empty">{t('billiard.waitlist.empty')}</div>
      ) : (
        <ol class="kv-waitlist__list">
          {waitlist.parties.map((p) => (
            <li key={p.id} class="kv-waitlist__party" data-testid="waitlist-party">
              <div class="kv-waitlist__who">
                <strong>{p.partyName}</strong> <span>{p.partyText}</span>
                {p.phone && <span class="kv-waitlist__phone">{p.phone}</span>}
              </div>
              {p.note && <div class="kv-waitlist__note">{p.note}</div>}
              <div class="kv-waitlist__times">
                <span class="tabular">{p.waitedText}</span>
                <span class={`tabular${p.estimateMinutes === null ? ' kv-waitlist__unknown' : ''}`} data-testid="waitlist-estimate">
                  {p.estimateText}
                </span>
              </div>
              <Button variant="ghost" size="sm" onClick={() => setRemoving(p)}>
                {t('billiard.waitlist.remove')}
              </Button>
            </li>
          ))}
        </ol>
      )}
      <form class="kv-waitlist__form" onSubmit={add}>
        <TextField id="wl-name" label={t('billiard.waitlist.name')} value={draft.partyName} onValue={edit('partyName')} />
        <TextField id="wl-size" type="number" label={t('billiard.waitlist.partySize')} value={draft.partySize} onValue={edit('partySize')} />
        <TextField id="wl-phone" label={t('billiard.waitlist.phone')} value={draft.phone ?? ''} onValue={edit('phone')} />
        <TextField id="wl-note" label={t('billiard.waitlist.note')} value={draft.note ?? ''} onValue={edit('note')} />
        <Button type="submit" loading={adding}>
          {t('billiard.waitlist.add')}
        </Button>
      </form>
      {removing && (
        <ConfirmDialog
          title={t('billiard.waitlist.title')}
          confirmLabel={t('billiard.waitlist.remove')}
          cancelLabel={t('billiard.waitlist.keep')}
          busy={busy}
          onCancel={() => setRemoving(null)}
          onConfirm={() => {
            setBusy(true);
            void events
              .onRemove(removing.id)
              .finally(() => {
                setBusy(false);
                setRemoving(null);
              });
          }}
        >
          {t('billiard.waitlist.removeConfirm', { name: removing.partyName })}
        </ConfirmDialog>
      )}
    </Card>
    </div>
  );
}
