// Every page in its own language, times in the hall's zone, money in the hall's currency.
// Two browsers in two languages on one serve each keep their own words (durations, toasts,
// dates), whatever the other chose last; and a hall registered in tenge and one in euros
// show their own money on the floor and in the end dialog.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { callCore, dictionary, fill, launchBrowser, money, startCloud, startServe, WAIT } from './harness.mjs';

const en = dictionary('en');
const ru = dictionary('ru');
const HALL_ZONE = 'Asia/Almaty'; // UTC+5 all year

async function openFloor(browser, url, d) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
  return { page, problems, d };
}

async function toastOn(page, text) {
  await page.locator('.kv-toast', { hasText: text }).first().waitFor(WAIT);
}

/** Day and month of an instant in the hall's zone (UTC+5), as two-digit texts and numbers. */
function hallDate(ms) {
  const local = new Date(ms + 5 * 3600_000);
  return { day: local.getUTCDate(), month: local.getUTCMonth() + 1 };
}
const pad = (n) => String(n).padStart(2, '0');

describe('each page in its own language', { timeout: 240_000 }, () => {
  let serve;
  let english;
  let russian;
  before(async () => {
    serve = await startServe();
    // Both browsers think they are in California; the hall is in Almaty.
    english = await launchBrowser({ locale: 'en-US', timezoneId: 'America/Los_Angeles' });
    russian = await launchBrowser({ locale: 'ru-RU', timezoneId: 'America/Los_Angeles' });
  });
  after(async () => {
    await english?.close();
    await russian?.close();
    assert.deepEqual(await serve?.stop(), [], 'serve ran clean under the sanitizers');
  });

  it('keeps durations, toasts and dates in the language of the page that shows them', async () => {
    const a = await openFloor(english, serve.url, en);
    await callCore(a.page, serve.url, 'floor.setHallDay', { settings: { timeZone: HALL_ZONE } });
    await callCore(a.page, serve.url, 'floor.createTable', { name: 'Table 1', type: 'pool' });
    await callCore(a.page, serve.url, 'floor.createTable', { name: 'Table 2', type: 'pool' });
    await callCore(a.page, serve.url, 'floor.upsertTariff', { tariff: { name: 'Half', durationMinutes: 30, price: 500 } });
    await callCore(a.page, serve.url, 'floor.upsertTariff', { tariff: { name: 'Hour', durationMinutes: 60, price: 900 } });
    const snapshot = await callCore(a.page, serve.url, 'floor.snapshot');
    const ids = Object.fromEntries(snapshot.tables.map((t) => [t.name, t.id]));
    // A booking two days ahead, 13:30 to 15:30 UTC: 18:30 to 20:30 at the hall.
    const from = Date.UTC(new Date().getUTCFullYear(), new Date().getUTCMonth(), new Date().getUTCDate() + 2, 13, 30);
    await callCore(a.page, serve.url, 'floor.createReservation', {
      request: {
        tableId: ids['Table 2'],
        clientName: 'Aida',
        reservedFrom: new Date(from).toISOString(),
        reservedUntil: new Date(from + 2 * 3600_000).toISOString(),
      },
    });

    // The Russian page connects after the English one: the English page stays English.
    const b = await openFloor(russian, serve.url, ru);
    for (const { page, d } of [a, b]) {
      await page.locator('.kv-tcard', { hasText: 'Table 1' }).waitFor(WAIT);
      await page.locator('.kv-tcard', { hasText: 'Table 1' }).getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByText(fill(d['billiard.utils.min'], { count: 30 }), { exact: true }).first().waitFor(WAIT);
      await dialog.getByText(fill(d['billiard.utils.hour'], { count: 1 }), { exact: true }).first().waitFor(WAIT);
      await dialog.getByRole('button', { name: d['action.cancel'], exact: true }).click();
      await dialog.waitFor({ state: 'detached', ...WAIT });
    }

    // Play started on the English page; each page extends it and reads its own toast only.
    await a.page.locator('.kv-tcard', { hasText: 'Table 1' }).getByRole('button', { name: en['billiard.tableCard.start'], exact: true }).click();
    await a.page.getByRole('dialog').getByTestId('start-confirm').click();
    await toastOn(a.page, en['billiard.toast.sessionStarted']);
    const cardOf = ({ page }) => page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 1' });
    await cardOf(b).waitFor(WAIT);
    await cardOf(b).getByRole('button', { name: fill(ru['billiard.tableCard.extendMinutes'], { minutes: 15 }), exact: true }).click();
    await toastOn(b.page, fill(ru['billiard.toast.sessionExtended'], { minutes: 15 }));
    await cardOf(a).getByRole('button', { name: fill(en['billiard.tableCard.extendMinutes'], { minutes: 15 }), exact: true }).click();
    await toastOn(a.page, fill(en['billiard.toast.sessionExtended'], { minutes: 15 }));
    assert.equal(await a.page.locator('.kv-toast', { hasText: fill(ru['billiard.toast.sessionExtended'], { minutes: 15 }) }).count(), 0);
    assert.equal(await b.page.locator('.kv-toast', { hasText: fill(en['billiard.toast.sessionExtended'], { minutes: 15 }) }).count(), 0);

    // The booking list: the hall's day and clock, each in the page's own way of writing them.
    const { day, month } = hallDate(from);
    const expected = [
      [a, `${month}/${day}, 6:30 PM – 8:30 PM`],
      [b, `${pad(day)}.${pad(month)}, 18:30 – 20:30`],
    ];
    for (const [{ page, d }, text] of expected) {
      await page.getByRole('tab', { name: d['billiard.tabs.reservations'] }).click();
      const when = page.locator('.kv-res', { hasText: 'Aida' }).locator('.kv-res__when');
      await when.waitFor(WAIT);
      assert.equal((await when.textContent()).replace(/^\s*·\s*/, '').trim(), text);
    }
    assert.deepEqual([...a.problems, ...b.problems], []);
  });
});

describe('the hall counts in its own currency', { timeout: 240_000 }, () => {
  let cloud;
  const serves = [];
  const browsers = [];
  before(async () => {
    cloud = await startCloud();
  });
  after(async () => {
    for (const b of browsers) await b.close();
    const reports = [];
    for (const s of serves) reports.push(...(await s.stop()));
    reports.push(...((await cloud?.stop()) ?? []));
    assert.deepEqual(reports, []);
  });

  const halls = [
    { locale: 'ru', browser: 'ru-RU', currency: 'KZT', email: 'tenge@cue.test', symbol: '₸' },
    { locale: 'en', browser: 'en-US', currency: 'EUR', email: 'euro@cue.test', symbol: '€' },
  ];
  for (const hall of halls) {
    it(`registers a hall in ${hall.currency} and shows it on the floor and in the end dialog`, async () => {
      const d = dictionary(hall.locale);
      const serve = await startServe({ signedIn: false, server: cloud.api });
      serves.push(serve);
      const browser = await launchBrowser({ locale: hall.browser });
      browsers.push(browser);
      const page = await browser.context.newPage();
      await page.goto(serve.url);
      await page.getByRole('button', { name: d['auth.noAccount'] }).click();
      await page.locator('#login-name').fill('Owner');
      await page.locator('#login-business').fill(`Hall ${hall.currency}`);
      await page.locator('#login-email').fill(hall.email);
      await page.locator('#login-password').fill('long enough secret');
      // The list comes from the core, tenge first.
      const currency = page.locator('#login-currency');
      await currency.locator('option[value=EUR]').waitFor({ state: 'attached', ...WAIT });
      assert.equal(await currency.locator('option').first().getAttribute('value'), 'KZT');
      assert.equal(await currency.inputValue(), 'KZT');
      await currency.selectOption(hall.currency);
      await page.getByRole('button', { name: d['auth.signUp'] }).click();
      await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);

      // The floor: the tariff's price and the running estimate in the hall's money.
      await callCore(page, serve.url, 'floor.createTable', { name: 'Table 1', type: 'pool' });
      await callCore(page, serve.url, 'floor.upsertTariff', { tariff: { name: 'Hour', durationMinutes: 60, price: 500 } });
      const card = page.locator('.kv-tcard', { hasText: 'Table 1' });
      await card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
      const start = page.getByRole('dialog');
      await start.getByText(money(500, hall.locale, hall.currency), { exact: true }).first().waitFor(WAIT);
      await start.getByTestId('start-confirm').click();
      await start.waitFor({ state: 'detached', ...WAIT });
      await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 1' }).getByText(money(500, hall.locale, hall.currency)).first().waitFor(WAIT);

      // The end dialog: its amount label names the currency, its button the money.
      await card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
      const end = page.getByRole('dialog');
      await end.getByText(fill(d['billiard.sessionEnd.amountLabel'], { currency: hall.symbol }), { exact: true }).waitFor(WAIT);
      const accept = end.getByTestId('end-confirm');
      await accept.getByText(money(500, hall.locale, hall.currency)).waitFor(WAIT);
      // An amount with cents keeps them.
      await end.locator('#end-amount').fill('499.5');
      await accept.getByText(money(499.5, hall.locale, hall.currency)).waitFor(WAIT);
      await end.getByRole('button', { name: d['action.cancel'], exact: true }).click();

      // The account block shows the hall's currency; the service keeps it for every device.
      await page.getByRole('button', { name: d['settings.title'], exact: true }).click();
      await page.getByTestId('settings-currency').getByText(`${hall.currency} ${hall.symbol}`).waitFor(WAIT);
      const login = await fetch(`${cloud.api}/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: hall.email, password: 'long enough secret' }),
      });
      assert.equal((await login.json()).business.currency, hall.currency);
    });
  }
});
