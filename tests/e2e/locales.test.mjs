// The floor, the end dialog's payment choices and the analytics in three
// languages that are easy to get wrong: Uzbek (Latin with oʻ/gʻ), Arabic
// (right to left, counts that must agree) and Brazilian Portuguese. Each run
// keeps screenshots in tests/artifacts for a native reader to look at.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, callCore, dictionary, fill, launchBrowser, money, startServe, WAIT } from './harness.mjs';

const ru = dictionary('ru');

async function chooseLanguage(page, locale) {
  await page.getByRole('button', { name: ru['settings.title'] }).click();
  await page.locator('#settings-language').selectOption(locale);
  await page.getByRole('button', { name: dictionary(locale)['common.back'] }).click();
}

/**
 * One pool table with a finished session paid on the customer's account (so the
 * analytics have figures) and a session running now; everything through the bridge.
 */
async function seedHall(page, url, d) {
  const tableName = d['billiard.createTable.namePlaceholder'];
  await callCore(page, url, 'floor.createTable', { name: tableName, type: 'pool' });
  await callCore(page, url, 'floor.upsertTariff', { tariff: { name: '60', durationMinutes: 60, price: 2000 } });
  let floor = await callCore(page, url, 'floor.snapshot');
  const table = floor.tables.find((t) => t.name === tableName);
  assert.ok(table, 'the table is on the floor');
  const tariffId = floor.tariffs[0].id;
  await callCore(page, url, 'floor.startSession', { tableId: table.id, tariffId, isUnlimited: false });
  floor = await callCore(page, url, 'floor.snapshot');
  const first = floor.tables.find((t) => t.id === table.id).activeSession;
  await callCore(page, url, 'floor.endSession', {
    sessionId: first.id,
    tableId: table.id,
    amount: '1500',
    paymentMethod: 'account',
  });
  await callCore(page, url, 'floor.startSession', { tableId: table.id, tariffId, isUnlimited: false });
  return tableName;
}

async function shot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, name) });
}

describe('the floor in Uzbek, Arabic and Brazilian Portuguese', { timeout: 240_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  const expectations = {
    uz: { lang: 'uz', dir: 'ltr' },
    ar: { lang: 'ar', dir: 'rtl' },
    pt_BR: { lang: 'pt-BR', dir: 'ltr' },
  };

  for (const [locale, page_] of Object.entries(expectations)) {
    it(`shows the pool table, the payment choices and the analytics in ${locale}`, async (t) => {
      const serve = await startServe();
      t.after(async () => {
        assert.deepEqual(await serve.stop(), [], 'serve ran clean under the sanitizers');
      });
      const page = await browser.context.newPage();
      await page.setViewportSize({ width: 1024, height: 720 });
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      try {
        const d = dictionary(locale);
        await page.goto(serve.url);
        await page.getByRole('heading', { name: ru['billiard.page.title'] }).waitFor(WAIT);
        await chooseLanguage(page, locale);
        await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
        assert.deepEqual(
          await page.evaluate(() => ({ lang: document.documentElement.lang, dir: document.documentElement.dir })),
          page_,
        );

        // The floor: a pool table in play, its type in the language's own word.
        const tableName = await seedHall(page, serve.url, d);
        const card = page.locator('.kv-tcard', { hasText: tableName });
        await card.locator('.kv-timer').waitFor(WAIT);
        assert.equal((await card.locator('.kv-tcard__type').textContent()).trim(), d['billiard.utils.type.pool']);
        assert.equal((await card.locator('.kv-tcard__badge').textContent()).trim(), d['billiard.utils.status.playing']);
        await page.waitForFunction(
          ([want]) => document.querySelector('[data-testid=stat-revenue]')?.textContent === want,
          [money(1500, locale)],
          WAIT,
        );
        await shot(page, `locale-floor-${locale}.png`);

        // The end dialog: cash, card and the customer's account (a tab), in that order.
        await card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
        const end = page.getByRole('dialog');
        await end.getByRole('heading', { name: fill(d['billiard.sessionEnd.title'], { tableName }) }).waitFor(WAIT);
        const payment = end.locator('#end-payment');
        assert.deepEqual(
          (await payment.locator('option').allTextContents()).map((s) => s.trim()),
          [d['billiard.payMethod.cash'], d['billiard.payMethod.card'], d['billiard.payMethod.account']],
        );
        await payment.selectOption('account');
        // A closed select shows one choice only; open it out as a list for the picture.
        await payment.evaluate((el) => {
          el.size = el.options.length;
          el.style.height = 'auto';
        });
        await shot(page, `locale-end-payment-${locale}.png`);
        await end.getByRole('button', { name: d['action.cancel'], exact: true }).click();
        await end.waitFor({ state: 'detached', ...WAIT });

        // The history counts the finished session and names its payment method.
        await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
        await page.getByText(fill(d['billiard.session.history.sessions'], { count: 1 }), { exact: true }).waitFor(WAIT);
        await page.locator('.kv-table tbody td', { hasText: d['payment.account'] }).first().waitFor(WAIT);

        // The analytics: the period chips and the three tiles.
        await page.getByRole('tab', { name: d['billiard.tabs.analytics'] }).click();
        for (const days of [7, 30, 90]) {
          await page.getByRole('button', { name: fill(d['billiard.analytics.days'], { days }), exact: true }).waitFor(WAIT);
        }
        const tiles = page.locator('.kv-analytics .kv-stat');
        await tiles.first().waitFor(WAIT);
        assert.deepEqual(
          (await tiles.locator('.kv-stat__label').allTextContents()).map((s) => s.trim()),
          [d['billiard.analytics.totalRevenue'], d['billiard.analytics.totalSessions'], d['billiard.analytics.avgCheck']],
        );
        assert.deepEqual(
          (await tiles.locator('.kv-stat__value').allTextContents()).map((s) => s.trim()),
          [money(1500, locale), '1', money(1500, locale)],
        );
        await shot(page, `locale-analytics-${locale}.png`);

        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});
