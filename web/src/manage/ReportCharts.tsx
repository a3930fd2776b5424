import type { ComponentChildren } from 'preact';
import type { AnalyticsReportView, ReportFigure, RevenueShareRow } from '../bridge/types';
import { Card } from '../controls';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';

/*
 * The analytics pictures. Every number, text and size comes from the core; these components only draw.
 * Graphics are SVG without text (right to left they are mirrored by the stylesheet); labels and numbers
 * sit in the page's own text around them, and each chart carries a table of its numbers for screen
 * readers, so nothing is told by colour or shape alone.
 */

function Change({ change, text }: { change: number | null; text: string }) {
  if (change === null) return null;
  const dir = change > 0 ? 'up' : change < 0 ? 'down' : 'same';
  return (
    <bdi dir="ltr" class={`kv-change kv-change--${dir} tabular`}>
      <span aria-hidden="true">{change > 0 ? '▲ ' : change < 0 ? '▼ ' : ''}</span>
      {text}
    </bdi>
  );
}

/** A horizontal bar 0..100 with the previous period's as a thin line under it. */
function Bar({ percent, previous }: { percent: number; previous?: number }) {
  return (
    <svg class="kv-chart-bar" viewBox="0 0 100 10" preserveAspectRatio="none" aria-hidden="true" focusable="false">
      <rect class="kv-chart-bar__track" x="0" y="0" width="100" height={previous === undefined ? 10 : 7} rx="1.5" />
      <rect class="kv-chart-bar__now" x="0" y="0" width={Math.max(0, Math.min(100, percent))} height={previous === undefined ? 10 : 7} rx="1.5" />
      {previous !== undefined && <rect class="kv-chart-bar__before" x="0" y="8" width={Math.max(0, Math.min(100, previous))} height="2" />}
    </svg>
  );
}

/** A named bar with this period's figure, the previous period's, and the change between them. */
function BarRow(p: { label: string; now: ComponentChildren; before: ComponentChildren; change?: ComponentChildren; percent: number; previous: number }) {
  const t = useT();
  return (
    <li class="kv-hbars__row">
      <div class="kv-hbars__line">
        <span class="kv-hbars__name" title={p.label}>
          {p.label}
        </span>
        <span class="kv-hbars__figures tabular">
          <span class="kv-hbars__before">
            {t('billiard.analytics.previous')}: {p.before}
          </span>
          {p.change}
          <strong>{p.now}</strong>
        </span>
      </div>
      <Bar percent={p.percent} previous={p.previous} />
    </li>
  );
}

function Figures({ figures }: { figures: ReportFigure[] }) {
  const t = useT();
  return (
    <Card class="kv-analytics__card">
      <div class="kv-section-heading__title">{t('billiard.analytics.previous')}</div>
      <table class="kv-compare" data-testid="analytics-figures">
        <tbody>
          {figures.map((f) => (
            <tr key={f.key}>
              <th scope="row">{f.label}</th>
              <td class="kv-compare__now tabular">{f.key === 'revenue' || f.key === 'averagePerSession' ? <MoneyText text={f.text} /> : f.text}</td>
              <td class="kv-compare__before tabular">{f.key === 'revenue' || f.key === 'averagePerSession' ? <MoneyText text={f.previousText} /> : f.previousText}</td>
              <td>
                <Change change={f.change} text={f.changeText} />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </Card>
  );
}

function Utilisation({ report }: { report: AnalyticsReportView }) {
  const t = useT();
  const n = report.days.length;
  // Every date while they fit; past 14 days every second or third, so none runs into the next.
  const labelEvery = Math.max(1, Math.ceil(n / 14));
  return (
    <>
      {report.tables.length > 0 && (
        <Card class="kv-analytics__card">
          <div class="kv-section-heading__title">{t('billiard.analytics.utilisationTitle')}</div>
          <ul class="kv-hbars" data-testid="analytics-utilisation">
            {report.tables.map((r) => (
              <BarRow key={r.name} label={r.name} now={r.text} before={r.previousText} percent={r.percent} previous={r.previousPercent} />
            ))}
          </ul>
        </Card>
      )}
      {n > 0 && (
        <Card class="kv-analytics__card">
          <div class="kv-section-heading__title">{t('billiard.analytics.utilisationDaily')}</div>
          <div class="kv-columns">
            <svg class="kv-columns__chart kv-mirror" viewBox={`0 0 ${n * 10} 100`} preserveAspectRatio="none" aria-hidden="true" focusable="false">
              {report.days.map((d, i) => {
                const height = Math.min(100, Math.max(1, d.percent));
                return (
                  <rect key={d.date} class="kv-columns__bar" x={i * 10 + 1.5} y={100 - height} width="7" height={height}>
                    <title>{`${d.date}: ${d.text}`}</title>
                  </rect>
                );
              })}
            </svg>
            <div class="kv-columns__labels tabular" aria-hidden="true">
              {report.days.map((d, i) => (
                <span key={d.date}>{i % labelEvery === 0 ? d.label : ''}</span>
              ))}
            </div>
          </div>
          <table class="kv-sr-only">
            <caption>{t('billiard.analytics.utilisationDaily')}</caption>
            <tbody>
              {report.days.map((d) => (
                <tr key={d.date}>
                  <th scope="row">{d.date}</th>
                  <td>{d.text}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Card>
      )}
    </>
  );
}

function HeatMap({ report }: { report: AnalyticsReportView }) {
  const t = useT();
  const { hours, rows } = report.heat;
  const cell = 10;
  return (
    <Card class="kv-analytics__card">
      <div class="kv-section-heading__title">{t('billiard.analytics.heatTitle')}</div>
      <div class="kv-heat" data-testid="analytics-heat">
        <div class="kv-heat__days" aria-hidden="true">
          {rows.map((r) => (
            <span key={r.label}>{r.label}</span>
          ))}
        </div>
        <svg class="kv-heat__chart kv-mirror" viewBox={`0 0 ${hours.length * cell} ${rows.length * cell}`} aria-hidden="true" focusable="false">
          {rows.map((r, y) =>
            r.cells.map((c, x) => (
              <rect
                key={`${y}-${x}`}
                class={c.value > 0 ? 'kv-heat__cell' : 'kv-heat__cell kv-heat__cell--idle'}
                x={x * cell + 0.5}
                y={y * cell + 0.5}
                width={cell - 1}
                height={cell - 1}
                rx="1.5"
                fill-opacity={c.value > 0 ? 0.15 + (0.85 * c.level) / 100 : undefined}
              >
                <title>{c.label}</title>
              </rect>
            )),
          )}
        </svg>
        <div class="kv-heat__hours tabular" aria-hidden="true">
          {hours.map((h, i) => (
            <span key={h}>{i % 3 === 0 ? h.slice(0, 2) : ''}</span>
          ))}
        </div>
      </div>
      <div class="kv-heat__legend">
        <span>{t('billiard.analytics.heatLegend')}</span>
        <span class="tabular">0</span>
        <svg class="kv-heat__scale kv-mirror" viewBox="0 0 50 10" aria-hidden="true" focusable="false">
          {[0, 1, 2, 3, 4].map((i) => (
            <rect key={i} class="kv-heat__cell" x={i * 10 + 0.5} y="0.5" width="9" height="9" rx="1.5" fill-opacity={0.15 + (0.85 * i) / 4} />
          ))}
        </svg>
        <span class="tabular">{report.heat.maxText}</span>
      </div>
      <table class="kv-sr-only">
        <caption>
          {t('billiard.analytics.heatTitle')} ({t('billiard.analytics.heatLegend')})
        </caption>
        <thead>
          <tr>
            <td />
            {hours.map((h) => (
              <th key={h} scope="col">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.label}>
              <th scope="row">{r.label}</th>
              {r.cells.map((c, i) => (
                <td key={i}>{c.text}</td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      {report.peaks.length > 0 && (
        <div class="kv-peaks" data-testid="analytics-peaks">
          <span class="kv-peaks__title">{t('billiard.analytics.peakHours')}:</span>
          {report.peaks.map((p) => (
            <span key={p.hour} class="kv-peaks__chip tabular" title={`${t('billiard.analytics.heatLegend')}: ${p.text}`}>
              <bdi dir="ltr">{p.label}</bdi> · {p.text}
            </span>
          ))}
        </div>
      )}
    </Card>
  );
}

function Shares({ title, rows, testId }: { title: string; rows: RevenueShareRow[]; testId: string }) {
  if (rows.length === 0) return null;
  return (
    <Card class="kv-analytics__card">
      <div class="kv-section-heading__title">{title}</div>
      <ul class="kv-hbars" data-testid={testId}>
        {rows.map((r) => (
          <BarRow
            key={r.key}
            label={r.label}
            now={<MoneyText text={r.revenueText} />}
            before={<MoneyText text={r.previousRevenueText} />}
            change={<Change change={r.change} text={r.changeText} />}
            percent={r.widthPercent}
            previous={r.previousWidthPercent}
          />
        ))}
      </ul>
    </Card>
  );
}

export function ReportCharts({ report }: { report: AnalyticsReportView }) {
  const t = useT();
  return (
    <>
      <Figures figures={report.figures} />
      <HeatMap report={report} />
      <Utilisation report={report} />
      <div class="kv-analytics__shares">
        <Shares title={t('billiard.analytics.byTariff')} rows={report.byTariff} testId="analytics-by-tariff" />
        <Shares title={t('billiard.analytics.byPayment')} rows={report.byPayment} testId="analytics-by-payment" />
        <Shares title={t('billiard.analytics.byTableType')} rows={report.byTableType} testId="analytics-by-type" />
      </div>
    </>
  );
}
