// One whole play session in a real browser: table, tariff, start, countdown,
// end with payment, revenue; in Russian (the first-start language) and in
// English (chosen on the settings screen).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, dictionary, fill, launchBrowser, money, startServe, WAIT } from './harness.mjs';

function durationText(d, minutes) {
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h === 0) return fill(d['billiard.utils.min'], { count: m });
  if (m === 0) return fill(d['billiard.utils.hour'], { count: h });
  return fill(d['billiard.utils.hourMin'], { h, m });
}

async function expectToast(page, text) {
  await page.locator('.kv-toast', { hasText: text }).first().waitFor(WAIT);
}

async function badgeOf(card) {
  return (await card.locator('.kv-tcard__badge').textContent())?.trim();
}

async function playOneSession(page, d, locale) {
  const tableName = locale === 'ru' ? 'Стол 1' : 'Table 1';

  // The floor opens empty.
  await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
  await page.getByText(d['billiard.grid.noTables']).waitFor(WAIT);
  assert.equal(await page.getByTestId('stat-revenue').textContent(), money(0, locale));

  // A table is created and shows idle.
  await page.getByRole('button', { name: d['billiard.page.addTable'], exact: true }).click();
  const create = page.getByRole('dialog');
  await create.getByRole('heading', { name: d['billiard.createTable.title'] }).waitFor(WAIT);
  await create.locator('#create-table-name').fill(tableName);
  await create.getByRole('button', { name: d['action.add'], exact: true }).click();
  await expectToast(page, d['billiard.toast.tableCreated']);
  await create.waitFor({ state: 'detached', ...WAIT });
  const card = page.locator('.kv-tcard', { hasText: tableName });
  await card.waitFor(WAIT);
  assert.equal(await badgeOf(card), d['billiard.utils.status.idle']);

  // A tariff is added from the settings tab: 30 minutes at 500.
  await page.getByRole('tab', { name: d['billiard.tabs.settings'] }).click();
  await page.getByText(d['billiard.tariff.empty']).waitFor(WAIT);
  await page.getByRole('button', { name: d['billiard.tariff.addBtn'] }).click();
  const row = page.locator('.kv-tariff', { hasText: durationText(d, 30) });
  await row.waitFor(WAIT);
  assert.match(await row.textContent(), new RegExp(money(500, locale)));

  // A session starts on the table for that tariff and counts down.
  await page.getByRole('tab', { name: d['billiard.tabs.tables'] }).click();
  await card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
  const start = page.getByRole('dialog');
  await start.getByRole('heading', { name: fill(d['billiard.sessionStart.title'], { tableName }) }).waitFor(WAIT);
  const startButton = start.getByTestId('start-confirm');
  assert.equal((await startButton.textContent()).trim(), `${d['billiard.sessionStart.startBtn']} — ${money(500, locale)}`);
  await startButton.click();
  await expectToast(page, d['billiard.toast.sessionStarted']);
  await start.waitFor({ state: 'detached', ...WAIT });
  await card.locator('.kv-timer').waitFor(WAIT);
  assert.equal(await badgeOf(card), d['billiard.utils.status.playing']);
  const timer = card.locator('.kv-timer__main');
  const first = await timer.textContent();
  assert.match(first, /^(29|30):\d\d$/);
  assert.match(await card.locator('.kv-timer').textContent(), new RegExp(d['billiard.timer.remaining']));
  await page.waitForFunction(
    ([sel, was]) => document.querySelector(sel)?.textContent !== was,
    [`.kv-tcard[data-status=playing] .kv-timer__main`, first],
    WAIT,
  );
  const later = await timer.textContent();
  const secs = (t) => Number(t.split(':')[0]) * 60 + Number(t.split(':')[1]);
  assert.ok(secs(later) < secs(first), `the timer counts down (${first} then ${later})`);
  assert.equal(await page.getByTestId('stat-active').textContent(), '1');

  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `floor-session-${locale}.png`) });

  // The session ends with the offered amount, paid in cash.
  await card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
  const end = page.getByRole('dialog');
  await end.getByRole('heading', { name: fill(d['billiard.sessionEnd.title'], { tableName }) }).waitFor(WAIT);
  assert.equal(await end.locator('#end-amount').inputValue(), '500');
  assert.equal(await end.locator('#end-payment').inputValue(), 'cash');
  assert.equal(
    await end.locator('#end-payment option:checked').textContent(),
    d['billiard.payMethod.cash'],
  );
  const accept = end.getByTestId('end-confirm');
  assert.equal((await accept.textContent()).trim(), `${d['billiard.sessionEnd.acceptPayment']} ${money(500, locale)}`);
  await accept.click();
  await expectToast(page, d['billiard.toast.sessionEnded']);
  await end.waitFor({ state: 'detached', ...WAIT });

  // The table is idle again and the day's revenue shows the payment.
  await card.locator('.kv-tcard__idle').waitFor(WAIT);
  assert.equal(await badgeOf(card), d['billiard.utils.status.idle']);
  await page.waitForFunction(
    ([want]) => document.querySelector('[data-testid=stat-revenue]')?.textContent === want,
    [money(500, locale)],
    WAIT,
  );
  await page.getByText(d['billiard.page.stats.todayRevenue']).waitFor(WAIT);
}

describe('a play session from start to payment', { timeout: 120_000 }, () => {
  let serve;
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const locale of ['ru', 'en']) {
    it(`runs in ${locale === 'ru' ? 'Russian' : 'English'}`, async (t) => {
      serve = await startServe();
      t.after(async () => {
        assert.deepEqual(await serve.stop(), [], 'serve ran clean under the sanitizers');
      });
      const page = await browser.context.newPage();
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      try {
        const d = dictionary(locale);
        await page.goto(serve.url);
        await page.getByRole('heading', { name: dictionary('ru')['billiard.page.title'] }).waitFor(WAIT);
        assert.ok(!page.url().includes('token='), 'the token leaves the address bar');
        if (locale !== 'ru') {
          // The language is chosen on the settings screen and kept for the next visit.
          await page.getByRole('button', { name: dictionary('ru')['settings.title'] }).click();
          await page.locator('#settings-language').selectOption(locale);
          await page.getByRole('button', { name: d['common.back'] }).click();
        }
        assert.equal(await page.evaluate(() => document.documentElement.lang), locale);
        await playOneSession(page, d, locale);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});
