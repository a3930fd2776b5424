import { ChevronDown, ChevronRight, ClipboardList, Download, Printer } from 'lucide-preact';
import { useRef, useState } from 'preact/hooks';
import type { BilliardTable, HistoryFilter, HistoryView } from '../bridge/types';
import { Button, Spinner } from '../controls';
import { countKeyIn, useLocale, useT } from '../i18n';
import { fillNodes, MoneyText } from '../i18n/Money';
import { BillLines, Receipt } from '../dialogs/Bill';

export interface HistoryTabProps {
  history: HistoryView | null;
  tables: BilliardTable[];
  onFilter(filter: HistoryFilter): void;
  onExport(): void;
  onMore(): void;
}

const METHODS = ['cash', 'card', 'account'];
const INITIAL: HistoryFilter = { tableId: 'all', paymentMethod: 'all', fromDate: '', toDate: '' };

export function HistoryTab({ history, tables, onFilter, onExport, onMore }: HistoryTabProps) {
  const t = useT();
  const locale = useLocale();
  // The filter last sent, until the core's answer shows it: a second field
  // changed before that answer builds on it instead of on the older filter.
  const sent = useRef<HistoryFilter | null>(null);
  // The row whose bill is open; its receipt is what "Print" prints.
  const [openId, setOpenId] = useState<string | null>(null);
  // Until the first read answers there is nothing to call empty yet.
  if (!history || history.loading) {
    return (
      <div class="kv-center" aria-busy="true" data-testid="history-loading">
        <Spinner size="lg" />
      </div>
    );
  }
  if (history.empty) {
    return (
      <div class="kv-empty">
        <ClipboardList size={36} class="kv-empty__icon" aria-hidden="true" />
        <div class="kv-empty__text">{t('billiard.session.history.empty')}</div>
      </div>
    );
  }
  const f = history.filter;
  if (sent.current && JSON.stringify(sent.current) === JSON.stringify({ ...sent.current, ...f })) sent.current = null;
  const set = (patch: Partial<HistoryFilter>) => {
    const next = { ...(sent.current ?? f), ...patch };
    sent.current = next;
    onFilter(next);
  };
  const payLabel = (m: string | null) => (m ? (METHODS.includes(m) ? t(`payment.${m}`) : m) : '—');
  const cols = ['date', 'table', 'duration', 'amount', 'payment', 'note'];
  const opened = history.sessions.find((s) => s.id === openId && s.bill) ?? null;
  return (
    <div class="kv-history">
      <div class="kv-history__filters">
        <select class="kv-input kv-history__table" aria-label={t('billiard.session.history.col.table')} value={f.tableId} onChange={(e) => set({ tableId: e.currentTarget.value })}>
          <option value="all">{t('billiard.history.allTables')}</option>
          {tables.map((x) => (
            <option key={x.id} value={x.id} title={x.name}>
              {x.name}
            </option>
          ))}
        </select>
        <select class="kv-input kv-history__payment" aria-label={t('billiard.session.history.col.payment')} value={f.paymentMethod} onChange={(e) => set({ paymentMethod: e.currentTarget.value })}>
          <option value="all">{t('billiard.history.allPayments')}</option>
          {METHODS.map((m) => (
            <option key={m} value={m}>
              {t(`payment.${m}`)}
            </option>
          ))}
        </select>
        <input type="date" class="kv-input kv-history__date" aria-label={t('common.from')} value={f.fromDate} onChange={(e) => set({ fromDate: e.currentTarget.value })} />
        <span class="kv-history__dash">—</span>
        <span class="kv-history__to">
          <input
            type="date"
            class={`kv-input kv-history__date${history.fromAfterTo ? ' kv-input--error' : ''}`}
            aria-label={t('common.to')}
            aria-invalid={history.fromAfterTo || undefined}
            aria-describedby={history.fromAfterTo ? 'kv-history-range' : undefined}
            value={f.toDate}
            onChange={(e) => set({ toDate: e.currentTarget.value })}
          />
          {history.fromAfterTo && (
            <span id="kv-history-range" class="kv-field__error kv-history__range" role="alert">
              {t('billiard.history.fromAfterTo')}
            </span>
          )}
        </span>
        {history.filterActive && (
          <Button
            variant="ghost"
            onClick={() => {
              sent.current = INITIAL;
              onFilter(INITIAL);
            }}
          >
            {t('billiard.history.resetFilters')}
          </Button>
        )}
        <Button variant="secondary" class="kv-history__export" leftIcon={<Download size={14} />} disabled={history.count === 0} onClick={onExport}>
          {t('billiard.history.exportCsv')}
        </Button>
      </div>
      <div class="kv-history__summary">
        <span data-testid="history-count">{t(countKeyIn(locale, 'billiard.session.history.sessions', history.count), { count: history.count })}</span>
        <strong class="tabular">{fillNodes(t('billiard.session.history.total'), { total: <MoneyText text={history.totalText} /> })}</strong>
      </div>
      <div class="kv-history__scroll">
        <table class="kv-table">
          <thead>
            <tr>
              {cols.map((c) => (
                <th key={c}>{t(`billiard.session.history.col.${c}`)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {history.sessions.length === 0 ? (
              <tr>
                <td colSpan={6} class="kv-table__empty">
                  {t('billiard.history.noMatch')}
                </td>
              </tr>
            ) : (
              history.sessions.map((s) => [
                <tr key={s.id} class={s.voidedAt ? 'kv-table__row--voided' : undefined} data-voided={s.voidedAt ? 'true' : undefined}>
                  <td class="tabular kv-table__date">
                    {s.bill ? (
                      <button
                        type="button"
                        class="kv-table__expand"
                        aria-expanded={openId === s.id}
                        aria-label={t(openId === s.id ? 'billiard.bill.hide' : 'billiard.bill.show')}
                        title={t(openId === s.id ? 'billiard.bill.hide' : 'billiard.bill.show')}
                        data-testid="history-bill-toggle"
                        onClick={() => setOpenId(openId === s.id ? null : s.id)}
                      >
                        {openId === s.id ? <ChevronDown size={14} aria-hidden="true" /> : <ChevronRight size={14} aria-hidden="true" />}
                        {s.startedText}
                      </button>
                    ) : (
                      s.startedText
                    )}
                  </td>
                  <td class="kv-table__strong kv-table__name" title={s.tableLabel} tabIndex={0}>
                    {s.tableLabel}
                  </td>
                  <td class="tabular kv-table__duration">{s.durationText ?? '—'}</td>
                  <td class="tabular kv-table__amount">
                    {s.voidedAt ? (
                      <span class="kv-table__voided" title={s.voidReason ?? undefined} data-testid="history-voided">
                        {t('billiard.session.history.voided')}
                      </span>
                    ) : s.amountText === null ? (
                      '—'
                    ) : (
                      <MoneyText text={s.amountText} />
                    )}
                    {s.offerText && (
                      <div class="kv-table__beside" data-testid="history-offer">
                        {t('billiard.session.history.offered')} <MoneyText text={s.offerText} />
                      </div>
                    )}
                    {s.discountText && (
                      <div class="kv-table__beside" title={s.discountReason ?? undefined} data-testid="history-discount">
                        {t('billiard.session.history.discount')} −<MoneyText text={s.discountText} />
                        {s.discountPercent !== null && ` (${s.discountPercent}%)`}
                      </div>
                    )}
                  </td>
                  <td class="kv-table__payment">{s.voidedAt ? s.voidReason ?? '—' : payLabel(s.paymentMethod)}</td>
                  <td class="kv-table__note" title={s.note ?? undefined} tabIndex={s.note ? 0 : undefined}>
                    {s.note || '—'}
                  </td>
                </tr>,
                openId === s.id && s.bill && (
                  <tr key={`${s.id}-bill`} class="kv-table__bill-row" data-testid="history-bill">
                    <td colSpan={6}>
                      <div class="kv-history__bill">
                        <BillLines bill={s.bill} testId="history-bill-lines" />
                        <Button variant="secondary" leftIcon={<Printer size={14} />} onClick={() => window.print()} data-testid="history-print">
                          {t('billiard.analytics.print')}
                        </Button>
                      </div>
                    </td>
                  </tr>
                ),
              ])
            )}
          </tbody>
        </table>
      </div>
      {opened?.bill && <Receipt bill={opened.bill} />}
      {history.more && (
        <div class="kv-history__more">
          <Button variant="secondary" onClick={onMore}>
            {t('billiard.history.showMore')}
          </Button>
        </div>
      )}
    </div>
  );
}
