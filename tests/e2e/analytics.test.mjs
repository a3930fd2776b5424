// The Analytics tab's pictures on a hall with five weeks of play: the hour-of-week heat map, utilisation
// and revenue shares beside the previous period, drawn as SVG from the core's figures, with their numbers
// in tables for screen readers; in two themes, in Arabic right to left, and as a printout.
// Screenshots and the PDF go to tests/artifacts/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, callCore, dictionary, launchBrowser, setPrefs, startServe, WAIT } from './harness.mjs';

const HOUR = 3_600_000;

/** Five weeks of ended play written straight into the device's store: busy Friday and Saturday nights. */
function seedPlay(database, tableIds, tariffId) {
  const now = Date.now();
  const rows = [];
  let n = 0;
  const dayStart = new Date(now);
  dayStart.setUTCHours(0, 0, 0, 0);
  for (let back = 35; back >= 1; back--) {
    const day = new Date(dayStart.getTime() - back * 24 * HOUR);
    const weekday = day.getUTCDay(); // 0 = Sunday
    const busy = weekday === 5 || weekday === 6 ? 4 : weekday === 0 ? 2 : 1;
    for (let t = 0; t < tableIds.length; t++) {
      for (let k = 0; k < busy; k++) {
        if ((back + t + k) % 3 === 0 && busy === 1) continue;
        const start = day.getTime() + (14 + ((t * 2 + k * 3 + back) % 9)) * HOUR + (t % 2) * 30 * 60_000;
        const minutes = 45 + ((back * 7 + t * 13 + k * 29) % 120);
        const end = start + minutes * 60_000;
        const amount = Math.round((minutes / 60) * (1500 + t * 500));
        const method = ['cash', 'card', 'account'][(back + t + k) % 3];
        const tariff = (back + k) % 4 === 0 ? 'NULL' : `'${tariffId}'`;
        const from = new Date(start).toISOString();
        const to = new Date(end).toISOString();
        rows.push(
          `('e2e-play-${n++}','biz-1','${tableIds[t]}',${tariff},'${from}','${to}',${minutes},1500,${amount},'${method}',0,'${from}','${to}')`,
        );
      }
    }
  }
  const sql =
    'BEGIN; INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, ended_at, duration_minutes, ' +
    `rate_per_hour, amount, payment_method, is_unlimited, created_at, updated_at) VALUES ${rows.join(',')}; COMMIT;`;
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', database, sql]);
  return rows.length;
}

async function openAnalytics(page, d) {
  await page.getByRole('tab', { name: d['billiard.tabs.analytics'] }).click();
  await page.locator('[data-testid="analytics-heat"] svg rect').first().waitFor(WAIT);
}

describe('analytics pictures', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1024, height: 2400 });
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en', theme: 'clean', followSystemTheme: false });
    const d = dictionary('en');
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    const types = ['pool', 'snooker', 'russian', 'pool'];
    for (const [i, type] of types.entries()) await callCore(page, serve.url, 'floor.createTable', { name: `Table ${i + 1}`, type });
    await callCore(page, serve.url, 'floor.upsertTariff', { tariff: { name: 'Evening hour', durationMinutes: 60, price: 2000 } });
    const snapshot = await callCore(page, serve.url, 'floor.snapshot');
    const played = seedPlay(serve.database, snapshot.tables.map((t) => t.id), snapshot.tariffs[0].id);
    assert.ok(played > 100);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  it('draws the heat map, utilisation and shares beside the previous period, with numbers for screen readers', async () => {
    const d = dictionary('en');
    await openAnalytics(page, d);
    await page.getByRole('button', { name: '30d', exact: true }).waitFor(WAIT);
    assert.equal(await page.locator('[data-testid="analytics-heat"] svg rect').count(), 7 * 24);
    // Busy nights are darker than quiet mornings: the fill follows the core's levels.
    const opacities = await page
      .locator('[data-testid="analytics-heat"] svg rect')
      .evaluateAll((rects) => rects.map((r) => Number(r.getAttribute('fill-opacity') ?? 0)));
    assert.ok(Math.max(...opacities) === 1, 'the busiest hour is drawn full');
    assert.ok(opacities.filter((o) => o === 0).length > 24, 'idle hours stay empty');
    // The numbers are there for a screen reader: a table with a caption and a row per weekday.
    const heatTable = page.locator('table.kv-sr-only', { has: page.locator('caption', { hasText: d['billiard.analytics.heatTitle'] }) });
    assert.equal(await heatTable.locator('tbody tr').count(), 7);
    assert.deepEqual(
      await heatTable.locator('tbody th').allTextContents(),
      ['0', '1', '2', '3', '4', '5', '6'].map((i) => d[`billiard.analytics.weekday.${i}`]),
    );
    // Revenue, plays, average check, average play, utilisation, no-shows, average wait.
    const figures = page.locator('[data-testid="analytics-figures"] tr');
    assert.equal(await figures.count(), 7);
    assert.match(await figures.nth(4).textContent(), /%/);
    assert.ok((await page.locator('[data-testid="analytics-peaks"] .kv-peaks__chip').count()) >= 1);
    for (const id of ['analytics-utilisation', 'analytics-by-tariff', 'analytics-by-payment', 'analytics-by-type'])
      assert.ok((await page.locator(`[data-testid="${id}"] li`).count()) >= 2, id);
    await page.screenshot({ path: path.join(artifacts, 'analytics-clean.png') });

    // As a printout: only the report, no period chips, no print button, no tabs.
    await page.emulateMedia({ media: 'print' });
    assert.equal(await page.locator('.kv-analytics .kv-chips').isVisible(), false);
    assert.equal(await page.getByRole('tab', { name: d['billiard.tabs.analytics'] }).isVisible(), false);
    assert.ok(await page.locator('[data-testid="analytics-heat"]').isVisible());
    await page.pdf({ path: path.join(artifacts, 'analytics-print.pdf'), format: 'A4', printBackground: true });
    await page.emulateMedia({ media: 'screen' });
  });

  it('keeps the pictures readable in the dark theme', async () => {
    const d = dictionary('en');
    await setPrefs(page, { theme: 'dark' });
    await openAnalytics(page, d);
    const colours = await page.evaluate(() => {
      const cell = document.querySelector('.kv-heat__cell:not(.kv-heat__cell--idle)');
      const card = cell.closest('.kv-card');
      return { fill: getComputedStyle(cell).fill, card: getComputedStyle(card).backgroundColor };
    });
    assert.notEqual(colours.fill, colours.card);
    await page.screenshot({ path: path.join(artifacts, 'analytics-dark.png') });
  });

  it('reads right to left in Arabic, the charts mirrored with their labels', async () => {
    const d = dictionary('ar');
    await setPrefs(page, { locale: 'ar', theme: 'glass' });
    await openAnalytics(page, d);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    const layout = await page.evaluate(() => {
      const svg = document.querySelector('[data-testid="analytics-heat"] svg');
      const days = document.querySelector('.kv-heat__days');
      return {
        transform: getComputedStyle(svg).transform,
        daysRight: days.getBoundingClientRect().left > svg.getBoundingClientRect().left,
      };
    });
    assert.equal(layout.transform, 'matrix(-1, 0, 0, 1, 0, 0)');
    assert.ok(layout.daysRight, 'the weekday names stand on the right');
    await page.getByText(d['billiard.analytics.heatTitle'], { exact: true }).waitFor(WAIT);
    await page.screenshot({ path: path.join(artifacts, 'analytics-ar.png') });
  });
});
