import type { BillView } from '../bridge/types';
import './bill.css';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';

/** The lines of a bill and its total, as the core worded them. */
export function BillLines({ bill, testId }: { bill: BillView; testId?: string }) {
  const t = useT();
  return (
    <div class="kv-bill" data-testid={testId}>
      <ul class="kv-bill__lines">
        {bill.lines.map((l, i) => (
          <li key={i} class={`kv-bill__line kv-bill__line--${l.kind}`} data-kind={l.kind}>
            <span class="kv-bill__what">
              <span class="kv-bill__label tabular">{l.label}</span>
              {l.detail && <span class="kv-bill__detail">{l.detail}</span>}
            </span>
            {l.amountText && (
              <span class="kv-bill__amount tabular">
                <MoneyText text={l.amountText} />
              </span>
            )}
          </li>
        ))}
      </ul>
      {bill.derived && <p class="kv-bill__derived">{t('billiard.bill.derived')}</p>}
      {bill.offerText && (
        <div class="kv-bill__sum kv-bill__offer">
          <span>{t('billiard.session.history.offered')}</span>
          <MoneyText text={bill.offerText} />
        </div>
      )}
      {bill.totalText && (
        <div class="kv-bill__sum kv-bill__total" data-testid={testId ? `${testId}-total` : undefined}>
          <span>{t('billiard.bill.total')}</span>
          <MoneyText text={bill.totalText} />
        </div>
      )}
    </div>
  );
}

/**
 * The printed receipt: hall, table, start and end, the lines, the total and
 * how it was paid. Hidden on screen; the print stylesheet shows it alone.
 */
export function Receipt({ bill }: { bill: BillView }) {
  const t = useT();
  return (
    <section class="kv-receipt" data-testid="receipt" aria-hidden="true">
      <h1 class="kv-receipt__hall">{bill.hallName}</h1>
      <div class="kv-receipt__title">{t('billiard.bill.receipt')}</div>
      <dl class="kv-receipt__head">
        <dt>{t('billiard.session.history.col.table')}</dt>
        <dd>{bill.tableName}</dd>
        {bill.startedText && (
          <>
            <dt>{t('billiard.bill.started')}</dt>
            <dd class="tabular">{bill.startedText}</dd>
          </>
        )}
        {bill.endedText && (
          <>
            <dt>{t('billiard.bill.ended')}</dt>
            <dd class="tabular">{bill.endedText}</dd>
          </>
        )}
      </dl>
      <BillLines bill={bill} />
      {bill.paymentText && (
        <div class="kv-receipt__payment">
          <span>{t('billiard.session.history.col.payment')}</span>
          <span>{bill.paymentText}</span>
        </div>
      )}
    </section>
  );
}
