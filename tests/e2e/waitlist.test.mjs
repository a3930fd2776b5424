// The waitlist beside the floor: a party's wait is worked out from fixed
// play's end (unlimited play gives no figure), and when that play is paid the
// freed table is offered to the first party that fits; Seat opens the start
// dialog for the party and its start puts play on that table. The page's own
// clock is set hours off (the browser's clock emulation): every figure it
// shows is still the core's.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { callCore, dictionary, fill, launchBrowser, setPrefs, startServe, WAIT } from './harness.mjs';

const d = dictionary('en');
const HOUR = 3_600_000;

describe('the waitlist', () => {
  let serve;
  let browser;
  let page;

  const core = (cmd, args) => callCore(page, serve.url, cmd, args);
  const card = (name) => page.locator('.kv-tcard', { has: page.locator('.kv-tcard__name', { hasText: new RegExp(`^${name}$`) }) });
  const panel = () => page.getByTestId('waitlist');
  const party = (name) => panel().getByTestId('waitlist-party').filter({ hasText: name });

  before(async () => {
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    // The tablet's clock runs three hours fast.
    await page.clock.install({ time: Date.now() + 3 * HOUR });
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    for (const name of ['Table 1', 'Table 2']) await core('floor.createTable', { name, type: 'pool' });
    await card('Table 2').waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    const reports = (await serve?.stop()) ?? [];
    assert.deepEqual(reports, [], 'sanitizer reports');
  });

  async function tableIds() {
    const snapshot = await core('floor.snapshot');
    return Object.fromEntries(snapshot.tables.map((t) => [t.name, t.id]));
  }

  it('offers the table whose fixed play ends to the first party that fits, and seating starts play there', async () => {
    const ids = await tableIds();
    // Table 1 takes two players and plays without an end; Table 2 has 30 minutes of fixed play.
    await core('floor.updateTable', { tableId: ids['Table 1'], patch: { capacity: 2 } });
    await core('floor.upsertTariff', { tariff: { name: 'Half an hour', durationMinutes: 30, price: 900 } });
    const tariff = (await core('floor.snapshot')).tariffs.find((t) => t.durationMinutes === 30);
    await core('floor.startSession', { tableId: ids['Table 1'], tariffId: null, isUnlimited: true });
    await core('floor.startSession', { tableId: ids['Table 2'], tariffId: tariff.id, isUnlimited: false });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 2' }).waitFor(WAIT);

    // Aida's party of three joins through the form.
    await panel().getByText(d['billiard.waitlist.empty']).waitFor(WAIT);
    await page.locator('#wl-name').fill('Aida');
    await page.locator('#wl-size').fill('3');
    await page.locator('#wl-phone').fill('+7 700 123 45 67');
    await panel().getByRole('button', { name: d['billiard.waitlist.add'], exact: true }).click();
    await party('Aida').waitFor(WAIT);
    assert.equal(await page.locator('#wl-name').inputValue(), '', 'the form empties once the core took the party');
    // Only Table 2 fits three, and its play ends in 30 minutes on the core's clock, whatever the page's says.
    const estimate = party('Aida').getByTestId('waitlist-estimate');
    assert.equal(await estimate.textContent(), fill(d['billiard.waitlist.estimate'], { duration: fill(d['billiard.utils.min'], { count: 30 }) }));
    assert.equal(await panel().getByTestId('waitlist-offer').count(), 0, 'no table is free yet');

    // Table 2's play is paid: the table frees and is offered to Aida.
    const playing = (await core('floor.snapshot')).tables.find((t) => t.id === ids['Table 2']).activeSession;
    await core('floor.endSession', { sessionId: playing.id, tableId: ids['Table 2'], amount: '900', paymentMethod: 'cash' });
    const offer = panel().getByTestId('waitlist-offer');
    await offer.waitFor(WAIT);
    assert.equal(
      (await offer.locator('span').first().textContent()).trim(),
      fill(d['billiard.waitlist.offer'], { name: 'Aida', count: 3, table: 'Table 2' }),
    );

    // Seat: the start dialog opens for Table 2 for the party; its start puts play there.
    await offer.getByRole('button', { name: d['billiard.waitlist.seat'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByTestId('start-party').waitFor(WAIT);
    assert.equal(await dialog.getByTestId('start-party').textContent(), fill(d['billiard.waitlist.seating'], { name: 'Aida', count: 3 }));
    assert.equal(await dialog.locator('#start-note').inputValue(), 'Aida');
    await dialog.getByTestId('start-confirm').click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 2' }).waitFor(WAIT);
    await panel().getByText(d['billiard.waitlist.empty']).waitFor(WAIT);
    const table2 = (await core('floor.snapshot')).tables.find((t) => t.id === ids['Table 2']);
    assert.equal(table2.activeSession.tariffId, tariff.id);
    assert.equal(table2.activeSession.note, 'Aida');
  });

  it('removes a party only after the question is answered', async () => {
    await page.locator('#wl-name').fill('Ben');
    await page.locator('#wl-size').fill('2');
    await panel().getByRole('button', { name: d['billiard.waitlist.add'], exact: true }).click();
    await party('Ben').waitFor(WAIT);
    // Table 1 plays without an end, so Ben's wait is Table 2's new half hour.
    assert.equal(
      await party('Ben').getByTestId('waitlist-estimate').textContent(),
      fill(d['billiard.waitlist.estimate'], { duration: fill(d['billiard.utils.min'], { count: 30 }) }),
    );
    await party('Ben').getByRole('button', { name: d['billiard.waitlist.remove'], exact: true }).click();
    const question = page.getByRole('dialog');
    assert.equal(await question.getByTestId('confirm-text').textContent(), fill(d['billiard.waitlist.removeConfirm'], { name: 'Ben' }));
    await question.getByRole('button', { name: d['billiard.waitlist.keep'], exact: true }).click();
    await question.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await party('Ben').count(), 1, 'kept waiting');
    await party('Ben').getByRole('button', { name: d['billiard.waitlist.remove'], exact: true }).click();
    await page.getByRole('dialog').getByRole('button', { name: d['billiard.waitlist.remove'], exact: true }).click();
    await panel().getByText(d['billiard.waitlist.empty']).waitFor(WAIT);
  });
});
