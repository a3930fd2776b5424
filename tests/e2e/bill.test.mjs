// The bill in lines in a real browser against serve: under a half-price rule that began half an
// hour into play, the end dialog shows the play as two lines (the normal rate, then the rule) and
// their total before the payment is taken; History opens the same lines under the session's row,
// and "Print" prints a receipt (hall, table, times, lines, total, payment method) through the
// page's print stylesheet. Screenshots and the PDF go to tests/artifacts/.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, dictionary, launchBrowser, setPrefs, startServe, WAIT } from './harness.mjs';

const MINUTE = 60_000;

/**
 * Pool 1 in play since an hour ago on an hour's tariff of 1 000, and a rule at half price from half an
 * hour ago (in this machine's local time, the hall's when no zone is set), written into the store
 * before the page reads it.
 */
function seed(database) {
  const now = Date.now();
  const iso = (ms) => new Date(ms).toISOString();
  const started = iso(now - 60 * MINUTE);
  const localMinute = Math.floor((now - 30 * MINUTE) / MINUTE - new Date(now).getTimezoneOffset());
  const from = ((localMinute % 1440) + 1440) % 1440;
  const sql = [
    `INSERT INTO billiard_tables (id, business_id, name, status, created_at, updated_at) VALUES ('t-bill', 'biz-1', 'Pool 1', 'playing', '${started}', '${started}');`,
    `INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, created_at, updated_at) VALUES ('tf-hour', 'biz-1', '1 h', 60, 1000, '${started}', '${started}');`,
    `INSERT INTO billiard_rate_rules (id, business_id, name, days, start_minute, end_minute, percent, created_at, updated_at) VALUES ('r-half', 'biz-1', 'Happy hour', 127, ${from}, ${(from + 120) % 1440}, 50, '${started}', '${started}');`,
    'INSERT INTO billiard_sessions (id, business_id, table_id, tariff_id, started_at, rate_per_hour, tariff_price, tariff_duration_minutes, is_unlimited, created_at, updated_at) ' +
      `VALUES ('s-bill', 'biz-1', 't-bill', 'tf-hour', '${started}', 1000, 1000, 60, 1, '${started}', '${started}');`,
  ];
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', database], { input: `BEGIN;\n${sql.join('\n')}\nCOMMIT;\n` });
}

describe('the bill in lines', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    seed(serve.database);
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  it('shows the lines before the payment, keeps them, and prints them as a receipt', async () => {
    const card = page.locator('.kv-tcard[data-status=playing]', { hasText: 'Pool 1' });
    await card.waitFor(WAIT);
    await card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    const lines = dialog.getByTestId('end-bill').locator('li');
    await lines.first().waitFor(WAIT);
    assert.equal(await lines.count(), 2);
    const texts = await lines.allTextContents();
    // The hall's times of day, as an English page writes them.
    assert.match(texts[0], /^\d{1,2}:\d\d [AP]M–\d{1,2}:\d\d [AP]M/);
    assert.doesNotMatch(texts[0], /Happy hour/);
    assert.match(texts[1], /Happy hour/);
    const total = await dialog.getByTestId('end-bill-total').textContent();
    assert.ok(total.startsWith(d['billiard.bill.total']), total);
    await dialog.screenshot({ path: path.join(artifacts, 'bill-end-dialog.png') });

    await page.locator('#end-payment').selectOption('card');
    await dialog.getByTestId('end-confirm').click();
    await dialog.waitFor({ state: 'detached', ...WAIT });

    await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
    const toggle = page.getByTestId('history-bill-toggle').first();
    await toggle.click();
    const kept = page.getByTestId('history-bill-lines').locator('li');
    await kept.first().waitFor(WAIT);
    assert.deepEqual(await kept.allTextContents(), texts);
    await page.screenshot({ path: path.join(artifacts, 'bill-history.png') });

    // On paper: the receipt alone, with the hall, the table, the times, the lines, the total and the payment.
    await page.emulateMedia({ media: 'print' });
    const receipt = page.getByTestId('receipt');
    assert.ok(await receipt.isVisible());
    assert.equal(await page.getByRole('tab', { name: d['billiard.tabs.history'] }).isVisible(), false);
    const printed = await receipt.textContent();
    for (const part of ['Pool 1', 'Hall', d['billiard.bill.receipt'], d['payment.card'], d['billiard.bill.started'], d['billiard.bill.ended'], 'Happy hour'])
      assert.ok(printed.includes(part), `${part} in ${printed}`);
    await receipt.screenshot({ path: path.join(artifacts, 'bill-receipt.png') });
    await page.pdf({ path: path.join(artifacts, 'bill-receipt.pdf'), width: '80mm', height: '200mm', printBackground: true });
    await page.emulateMedia({ media: 'screen' });
    assert.equal(await receipt.isVisible(), false);
  });
});
