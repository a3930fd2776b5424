import type { AnalyticsView } from '../bridge/types';
import { Card, Spinner } from '../controls';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';
import { ReportCharts } from './ReportCharts';

export interface AnalyticsTabProps {
  analytics: AnalyticsView | null;
  days: number;
  onDays(days: number): void;
}

export function AnalyticsTab({ analytics, days, onDays }: AnalyticsTabProps) {
  const t = useT();
  const a = analytics;
  return (
    <div class="kv-analytics">
      <div class="kv-chips kv-analytics__bar">
        {[7, 30, 90].map((n) => (
          <button key={n} type="button" class={`kv-chip${n === days ? ' kv-chip--on' : ''}`} aria-pressed={n === days} onClick={() => n !== days && onDays(n)}>
            {t('billiard.analytics.days', { days: n })}
          </button>
        ))}
        {a && !a.loading && a.report && (
          <button type="button" class="kv-chip kv-analytics__print" onClick={() => window.print()}>
            {t('billiard.analytics.print')}
          </button>
        )}
      </div>
      {!a || a.loading ? (
        <div class="kv-center">
          <Spinner size="lg" />
        </div>
      ) : a.daily.length === 0 && a.tables.length === 0 ? (
        <Card>
          <div class="kv-empty__text kv-analytics__empty">{t('billiard.analytics.empty')}</div>
        </Card>
      ) : (
        <>
          <div class="kv-tiles-row">
            {[
              ['billiard.analytics.totalRevenue', <MoneyText text={a.totals.revenueText} />],
              ['billiard.analytics.totalSessions', String(a.totals.sessions)],
              ['billiard.analytics.avgCheck', <MoneyText text={a.totals.averagePerSessionText} />],
            ].map(([key, value]) => (
              <Card key={key as string} class="kv-stat kv-stat--plain">
                <div>
                  <div class="kv-stat__value tabular">{value}</div>
                  <div class="kv-stat__label">{t(key as string)}</div>
                </div>
              </Card>
            ))}
          </div>
          {a.report && <ReportCharts report={a.report} />}
          {a.daily.length > 0 && (
            <Card class="kv-analytics__card">
              <div class="kv-section-heading__title">{t('billiard.analytics.dailyTitle')}</div>
              <div class="kv-bars">
                {a.daily.map((d) => (
                  <div key={d.date} class="kv-bars__col" title={`${d.date}: ${d.revenueText} (${d.sessions})`}>
                    <div class="kv-bars__track">
                      <div class="kv-bars__bar" style={{ height: `${d.heightPercent}%` }} />
                    </div>
                    <div class="kv-bars__label tabular">{d.date.slice(5)}</div>
                  </div>
                ))}
              </div>
            </Card>
          )}
          {a.tables.length > 0 && (
            <Card class="kv-analytics__card">
              <div class="kv-section-heading__title">{t('billiard.analytics.tablesTitle')}</div>
              <div class="kv-by-table">
                {a.tables.map((r) => (
                  <div key={r.tableName} class="kv-by-table__row">
                    <div class="kv-by-table__line">
                      <span class="kv-by-table__name" title={r.tableName} tabIndex={0}>
                        {r.tableName}
                      </span>
                      <span class="kv-by-table__figures tabular">
                        {r.sessions} · {t('billiard.analytics.avgDuration')}: {r.avgMinutesText}
                        <strong>
                          <MoneyText text={r.revenueText} />
                        </strong>
                      </span>
                    </div>
                    <div class="kv-by-table__track">
                      <div class="kv-by-table__bar" style={{ width: `${r.widthPercent}%` }} />
                    </div>
                  </div>
                ))}
              </div>
            </Card>
          )}
        </>
      )}
    </div>
  );
}
