// Two pages on one serve: each has its own dialogs, both see the same floor
// at once, and a page whose clock is off still plays a tariff for exactly its
// minutes on the core's clock.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { callCore, dictionary, fill, launchBrowser, money, startServe, WAIT } from './harness.mjs';

const d = dictionary('ru');
const TABLE = 'Стол 1';

async function expectToast(page, text) {
  await page.locator('.kv-toast', { hasText: text }).first().waitFor(WAIT);
}

async function openFloor(context, url) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
  return { page, problems, card: page.locator('.kv-tcard', { hasText: TABLE }) };
}

/** A serve and a browser of their own for the tests of one describe block. */
function ownHall() {
  const hall = {};
  before(async () => {
    hall.serve = await startServe();
    hall.browser = await launchBrowser();
  });
  after(async () => {
    await hall.browser?.close();
    assert.deepEqual(await hall.serve?.stop(), [], 'serve ran clean under the sanitizers');
  });
  return hall;
}

async function setUpHall(page, url, minutes, price) {
  await callCore(page, url, 'floor.createTable', { name: TABLE, type: 'pool' });
  await callCore(page, url, 'floor.upsertTariff', { tariff: { name: `${minutes}`, durationMinutes: minutes, price } });
}

describe('two pages on one serve', { timeout: 180_000 }, () => {
  const hall = ownHall();

  it('keeps each page its own dialogs while the data reach both at once', async () => {
    const a = await openFloor(hall.browser.context, hall.serve.url);
    const b = await openFloor(hall.browser.context, hall.serve.url);
    await setUpHall(a.page, hall.serve.url, 30, 500);
    await a.card.waitFor(WAIT);
    await b.card.waitFor(WAIT);

    // A dialog opened on one page is not open on the other.
    await a.card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    const startA = a.page.getByRole('dialog');
    await startA.getByRole('heading', { name: fill(d['billiard.sessionStart.title'], { tableName: TABLE }) }).waitFor(WAIT);
    assert.equal(await b.page.getByRole('dialog').count(), 0);

    // A session started on one appears on the other at once.
    await startA.getByTestId('start-confirm').click();
    await expectToast(a.page, d['billiard.toast.sessionStarted']);
    await b.card.locator('.kv-timer').waitFor(WAIT);
    assert.equal(await b.page.locator('.kv-toast', { hasText: d['billiard.toast.sessionStarted'] }).count(), 0);

    // Both open the end dialog; A ends play. B's dialog stays open until its
    // operator acts, and its accept is off with the reason, so no second payment is taken.
    await b.card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
    const endB = b.page.getByRole('dialog');
    await endB.getByRole('heading', { name: fill(d['billiard.sessionEnd.title'], { tableName: TABLE }) }).waitFor(WAIT);
    await a.card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
    const endA = a.page.getByRole('dialog');
    await endA.getByTestId('end-confirm').waitFor(WAIT);
    await endA.getByTestId('end-confirm').click();
    await expectToast(a.page, d['billiard.toast.sessionEnded']);
    await endA.waitFor({ state: 'detached', ...WAIT });
    await b.card.locator('.kv-tcard__idle').waitFor(WAIT);
    assert.equal(await endB.count(), 1, 'the other page keeps its end dialog');
    assert.equal(await endB.locator('#end-amount').inputValue(), '500');

    // The other page says so before its operator tries: its accept is off, the reason under it.
    await endB.getByTestId('end-gone').waitFor(WAIT);
    assert.equal((await endB.getByTestId('end-gone').textContent()).trim(), d['billiard.sessionEnd.sessionGone']);
    assert.equal(await endB.getByTestId('end-confirm').isDisabled(), true);
    for (const p of [a.page, b.page])
      await p.waitForFunction(
        ([want]) => document.querySelector('[data-testid=stat-revenue]')?.textContent === want,
        [money(500)],
        WAIT,
      );

    // Cancel on one page closes only its own dialog.
    await a.card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    await a.page.getByRole('dialog').waitFor(WAIT);
    await endB.getByRole('button', { name: d['action.cancel'], exact: true }).click();
    await endB.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await a.page.getByRole('dialog').count(), 1);

    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.page.close();
    await b.page.close();
  });
});

describe('a page whose clock runs 4 minutes slow', { timeout: 120_000 }, () => {
  const hall = ownHall();

  it('plays a 60-minute tariff for exactly 60 minutes on the core clock', async () => {
    await hall.browser.context.clock.setSystemTime(Date.now() - 4 * 60_000);
    const { page, problems, card } = await openFloor(hall.browser.context, hall.serve.url);
    await setUpHall(page, hall.serve.url, 60, 1000);
    await card.waitFor(WAIT);
    await card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    const start = page.getByRole('dialog');
    await start.getByTestId('start-confirm').click();
    await expectToast(page, d['billiard.toast.sessionStarted']);
    await card.locator('.kv-timer').waitFor(WAIT);

    const floor = await callCore(page, hall.serve.url, 'floor.snapshot');
    const session = floor.tables[0].activeSession;
    assert.equal(Date.parse(session.scheduledEndAt) - Date.parse(session.startedAt), 60 * 60_000);
    assert.match(session.startedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    // The page counts toward the core's end on the core's clock, not its own.
    assert.match(await card.locator('.kv-timer__main').textContent(), /^(59:\d\d|1:00:00)$/);

    // A new booking starts half an hour ahead on the core's clock, and the
    // core warns of the booking it would overlap and of an empty range.
    const iso = (ms) => new Date(ms).toISOString();
    const coreNow = Date.parse(floor.now);
    await callCore(page, hall.serve.url, 'floor.createReservation', {
      request: { tableId: floor.tables[0].id, clientName: 'Ann', reservedFrom: iso(coreNow + 60 * 60_000), reservedUntil: iso(coreNow + 90 * 60_000) },
    });
    await page.getByRole('tab', { name: d['billiard.tabs.reservations'] }).click();
    await page.getByRole('button', { name: d['billiard.page.addReservation'] }).first().click();
    const booking = page.getByRole('dialog');
    await booking.getByText(fill(d['billiard.res.overlapWarning'], { client: 'Ann' })).waitFor(WAIT);
    const localField = (ms) =>
      page.evaluate((t) => {
        const x = new Date(t);
        const p = (n) => String(n).padStart(2, '0');
        return `${x.getFullYear()}-${p(x.getMonth() + 1)}-${p(x.getDate())}T${p(x.getHours())}:${p(x.getMinutes())}`;
      }, ms);
    const from = await booking.locator('#res-from').inputValue();
    const opened = Date.now(); // this machine's clock is the core's
    assert.ok([await localField(opened + 30 * 60_000), await localField(opened + 29 * 60_000)].includes(from), from);
    await booking.locator('#res-until').fill(from);
    await booking.getByText(d['billiard.res.invalidRange']).waitFor(WAIT);
    assert.equal(await booking.getByText(fill(d['billiard.res.overlapWarning'], { client: 'Ann' })).count(), 0);
    assert.ok(await booking.getByTestId('reservation-save').isDisabled());
    assert.deepEqual(problems, []);
    await page.close();
  });
});
