// The floor keeps time: a booking shows on its free table and holds it, a
// start there asks first, the booked time is announced and the table shows
// Reserved, a party that does not come is marked a no-show and its table is
// free again; prepaid play's light goes off at its end on a relay board.
// The bookings are placed against the core's own clock (the snapshot's
// `now`), so each rule falls due within a few of its timekeeping turns: the
// test waits for what the page shows, never for a fixed time.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { callCore, dictionary, fill, launchBrowser, setPrefs, startServe, WAIT } from './harness.mjs';

const d = dictionary('en');
const MINUTE = 60_000;

describe('the floor keeps time for bookings and prepaid play', () => {
  let serve;
  let browser;
  let page;
  let relay;
  const relayHits = [];

  const core = (cmd, args) => callCore(page, serve.url, cmd, args);
  const card = (name) => page.locator('.kv-tcard', { has: page.locator('.kv-tcard__name', { hasText: new RegExp(`^${name}$`) }) });
  const toast = (text) => page.locator('.kv-toast', { hasText: text }).first();
  /** The core's clock, as the page's snapshot carries it. */
  const coreNow = async () => Date.parse((await core('floor.snapshot')).now);
  async function book(tableId, clientName, fromMillis) {
    await core('floor.createReservation', {
      request: {
        tableId,
        clientName,
        reservedFrom: new Date(fromMillis).toISOString(),
        reservedUntil: new Date(fromMillis + 120 * MINUTE).toISOString(),
        status: 'confirmed',
      },
    });
  }

  before(async () => {
    serve = await startServe();
    relay = createServer((req, res) => {
      relayHits.push(req.url);
      res.end('{}');
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    for (const name of ['Table 1', 'Table 2', 'Table 3', 'Table 4'])
      await core('floor.createTable', { name, type: 'pool' });
    await card('Table 4').waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    await new Promise((r) => (relay ? relay.close(r) : r()));
    const reports = (await serve?.stop()) ?? [];
    assert.deepEqual(reports, [], 'sanitizer reports');
  });

  async function tableIds() {
    const snapshot = await core('floor.snapshot');
    return Object.fromEntries(snapshot.tables.map((t) => [t.name, t.id]));
  }

  it('shows a booking in 25 minutes on its card and asks before play there', async () => {
    const ids = await tableIds();
    await book(ids['Table 1'], 'Aida', (await coreNow()) + 25 * MINUTE + 30_000);
    const booked = card('Table 1');
    const line = booked.getByTestId('card-booking');
    await line.waitFor(WAIT);
    const shown = await line.textContent();
    assert.match(shown, /^Aida at /);
    assert.ok(shown.endsWith(`in ${fill(d['billiard.utils.min'], { count: 25 })}`), shown);
    assert.equal(await booked.getAttribute('data-status'), 'idle');

    await booked.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    const hold = dialog.getByTestId('start-booking-hold');
    await hold.waitFor(WAIT);
    assert.match(await hold.textContent(), /Table 1 is booked for Aida/);
    await dialog.getByTestId('start-until-booking').waitFor(WAIT);
    await dialog.getByRole('button', { name: d['action.cancel'], exact: true }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  });

  it('reminds at the booked time, holds the table, and frees it when nobody comes', async () => {
    const ids = await tableIds();
    const now = await coreNow();
    // Bek's time comes in a few seconds; Chen's grace (15 minutes) runs out
    // about 20 seconds from now, after the reminder has held the table.
    await book(ids['Table 2'], 'Bek', now + 3_000);
    await book(ids['Table 3'], 'Chen', now - 15 * MINUTE + 20_000);

    await toast(fill(d['billiard.toast.bookingDue'], { client: 'Chen', table: 'Table 3' })).waitFor(WAIT);
    await page.locator('.kv-tcard[data-status=reserved]', { hasText: 'Table 3' }).waitFor(WAIT);
    await toast(fill(d['billiard.toast.bookingDue'], { client: 'Bek', table: 'Table 2' })).waitFor(WAIT);
    await page.locator('.kv-tcard[data-status=reserved]', { hasText: 'Table 2' }).waitFor(WAIT);

    await toast(fill(d['billiard.toast.bookingNoShow'], { client: 'Chen', table: 'Table 3' })).waitFor({ timeout: 40_000 });
    await page.locator('.kv-tcard[data-status=idle]', { hasText: 'Table 3' }).waitFor(WAIT);
    const bookings = (await core('floor.snapshot')).reservations;
    assert.equal(bookings.find((r) => r.clientName === 'Chen')?.status, 'no_show');
    assert.equal(bookings.find((r) => r.clientName === 'Bek')?.status, 'confirmed');
    // The list keeps it, marked.
    await page.getByRole('tab', { name: d['billiard.tabs.reservations'] }).click();
    await page.getByText(d['billiard.reservationStatus.no_show'], { exact: true }).waitFor(WAIT);
    await page.getByRole('tab', { name: d['billiard.tabs.tables'] }).click();
  });

  it("switches prepaid play's light off at its end, with one command to the board", async () => {
    const ids = await tableIds();
    const answer = await core('floor.saveHallPricing', { settings: { prepaidLightOff: true, warningMinutes: 1 } });
    assert.equal(answer.saved, true);
    await core('floor.updateTable', {
      tableId: ids['Table 4'],
      patch: { lightDriver: 'http_relay', lightConfig: JSON.stringify({ url: `http://127.0.0.1:${relay.address().port}` }) },
    });
    await core('floor.upsertTariff', { tariff: { name: 'One minute', durationMinutes: 1, price: 100 } });
    const tariff = (await core('floor.snapshot')).tariffs.find((t) => t.durationMinutes === 1);
    await core('floor.startSession', { tableId: ids['Table 4'], tariffId: tariff.id, isUnlimited: false });
    const played = card('Table 4');
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 4' }).waitFor(WAIT);
    assert.deepEqual(relayHits, ['/?pin=1&state=1']);
    // A minute of play: warned at once (the warning is a minute), dark at its end.
    await toast(fill(d['billiard.toast.playEndsSoon'], { table: 'Table 4', minutes: 1 })).waitFor(WAIT);
    await played.getByTestId('card-time-up').waitFor({ timeout: 90_000 });
    await toast(fill(d['billiard.toast.playTimeUp'], { table: 'Table 4' })).waitFor(WAIT);
    assert.equal(await played.getAttribute('data-status'), 'playing', 'it waits for payment');
    await played.locator('.kv-tcard__light').waitFor(WAIT);

    // More turns of the floor's timekeeping (a page coming back makes one at
    // once) bring no second command.
    for (let i = 0; i < 3; i++) await core('floor.revalidate');
    assert.deepEqual(relayHits, ['/?pin=1&state=1', '/?pin=1&state=0']);
  });
});
