// Dialogs and the shell from the keyboard and the pointer in a real browser against serve: play
// started and ended with Tab, Enter and Escape; a drag out of a dialog keeps what was typed; a
// disabled Save says why; the toast's close button has its own name; the page title stays put
// while the content scrolls; the link to serve dropping and coming back (banner, timers counting,
// the floor read again); and an address without the access token says so instead of spinning.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, callCore, dictionary, fill, launchBrowser, seedHall, setPrefs, startServe, WAIT } from './harness.mjs';

/** A TCP relay in front of serve that can drop every connection and refuse new ones, then come back. */
async function relayTo(target) {
  const sockets = new Set();
  let server = null;
  let port = 0;
  const open = () =>
    new Promise((resolve) => {
      server = net.createServer((client) => {
        const upstream = net.connect(target.port, target.hostname);
        for (const s of [client, upstream]) {
          sockets.add(s);
          s.on('close', () => sockets.delete(s));
          s.on('error', () => {});
        }
        client.pipe(upstream);
        upstream.pipe(client);
      });
      server.listen(port, '127.0.0.1', () => {
        port = server.address().port;
        resolve();
      });
    });
  await open();
  return {
    get port() {
      return port;
    },
    /** As if the hall's program went away: every connection cut, new ones refused. */
    async drop() {
      const closed = new Promise((r) => server.close(r));
      for (const s of sockets) s.destroy();
      await closed;
    },
    reopen: open,
    async close() {
      if (server.listening) await this.drop();
    },
  };
}

describe('dialogs, keyboard and the link to the hall program', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    await seedHall(page, serve.url);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  const focusedId = () => page.evaluate(() => document.activeElement?.id ?? '');
  const card = (name) => page.locator('.kv-tcard', { hasText: name });

  it('starts and ends play from the keyboard: Enter opens and confirms, Escape cancels, focus comes back', async () => {
    const startButton = card('Table 2').getByRole('button', { name: d['billiard.tableCard.start'], exact: true });
    await startButton.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor(WAIT);
    // The dialog holds the focus, and Tab does not leave it.
    assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true);
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, `Tab ${i + 1} left the dialog`);
    }
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    assert.equal(await startButton.evaluate((el) => el === document.activeElement), true, 'focus back on Start');

    await page.keyboard.press('Enter');
    await dialog.waitFor(WAIT);
    await page.locator('#start-note').focus();
    await page.keyboard.type('prepaid 5000');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 2' }).waitFor(WAIT);

    const endButton = card('Table 2').getByRole('button', { name: d['billiard.tableCard.end'], exact: true });
    await endButton.focus();
    await page.keyboard.press('Enter');
    const end = page.getByRole('dialog');
    await end.getByRole('heading', { name: fill(d['billiard.sessionEnd.title'], { tableName: 'Table 2' }) }).waitFor(WAIT);
    assert.equal(await focusedId(), 'end-amount');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('700');
    await page.keyboard.press('Enter');
    await end.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=idle]', { hasText: 'Table 2' }).waitFor(WAIT);
  });

  it('keeps the dialog and what was typed when a press starts inside and ends on the backdrop', async () => {
    await card('Table 3').getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor(WAIT);
    const note = page.locator('#start-note');
    await note.fill('regular customer');
    const box = await note.boundingBox();
    await page.mouse.move(box.x + 5, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(3, 3, { steps: 5 });
    await page.mouse.up();
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await note.inputValue(), 'regular customer');
    // A press that starts and ends on the backdrop is Cancel.
    await page.mouse.click(3, 3);
    await dialog.waitFor({ state: 'detached', ...WAIT });
  });

  it('says why Save is disabled, ignores Enter while it is, and saves with Enter once it is not', async () => {
    await card('Table 3').getByRole('button', { name: d['billiard.tableCard.reserve'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: d['billiard.res.newTitle'] }).waitFor(WAIT);
    const save = dialog.getByTestId('reservation-save');
    assert.equal(await save.isDisabled(), true);
    assert.equal(await save.getAttribute('title'), d['billiard.res.needClient']);
    await dialog.getByText(d['billiard.res.needClient']).waitFor(WAIT);
    await page.locator('#res-client').fill('Dana');
    await page.locator('#res-from').fill('');
    await dialog.getByText(d['billiard.res.needStart']).waitFor(WAIT);
    await page.locator('#res-phone').focus();
    await page.keyboard.press('Enter');
    assert.equal(await dialog.isVisible(), true, 'Enter does nothing while Save is disabled');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', ...WAIT });

    await card('Table 3').getByRole('button', { name: d['billiard.tableCard.reserve'], exact: true }).click();
    await dialog.waitFor(WAIT);
    await page.locator('#res-client').fill('Dana');
    assert.equal(await dialog.getByTestId('reservation-missing').count(), 0);
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-toast').first().waitFor(WAIT);
    // The toast's close button has a name of its own, not Cancel.
    const close = page.locator('.kv-toast__close').first();
    assert.equal(await close.getAttribute('aria-label'), d['action.closeNotice']);
  });

  it('keeps the page title in place while the content scrolls', async () => {
    for (const name of ['Table 4', 'Table 5', 'Table 6', 'Table 7']) {
      await callCore(page, serve.url, 'floor.createTable', { name, type: 'pool' });
    }
    await card('Table 7').waitFor(WAIT);
    await page.setViewportSize({ width: 390, height: 844 });
    const title = page.getByRole('heading', { name: d['billiard.page.title'] });
    const before = (await title.boundingBox()).y;
    const scrolled = await page.locator('.kv-page__scroll').evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      return el.scrollTop;
    });
    assert.ok(scrolled > 0, 'the content is long enough to scroll at this size');
    assert.equal((await title.boundingBox()).y, before);
    await page.setViewportSize({ width: 1024, height: 720 });
  });

  it('shows the banner at once when the link drops, keeps counting, and reads again on return', async () => {
    const target = new URL(serve.url);
    const relay = await relayTo(target);
    const viaRelay = await browser.context.newPage();
    try {
      await viaRelay.goto(`http://127.0.0.1:${relay.port}/?token=${target.searchParams.get('token')}`);
      await setPrefs(viaRelay, { locale: 'en' });
      const timer = viaRelay.locator('.kv-tcard[data-status=playing] .kv-timer__main').first();
      await timer.waitFor(WAIT);
      const banner = viaRelay.getByTestId('link-banner');
      assert.equal(await banner.count(), 0);

      await relay.drop();
      await banner.waitFor(WAIT);
      assert.equal((await banner.textContent()).trim(), d['app.unreachable']);
      const shown = await timer.textContent();
      await viaRelay.waitForFunction(
        ([sel, was]) => document.querySelector(sel)?.textContent !== was,
        ['.kv-tcard[data-status=playing] .kv-timer__main', shown],
        WAIT,
      );
      await viaRelay.screenshot({ path: path.join(artifacts, 'link-banner-1024x720.png') });

      // A change made meanwhile (through serve directly) shows once the page is back.
      await callCore(page, serve.url, 'floor.createTable', { name: 'Made while away', type: 'pool' });
      await relay.reopen();
      await banner.waitFor({ state: 'detached', timeout: 30_000 });
      await viaRelay.locator('.kv-tcard', { hasText: 'Made while away' }).waitFor(WAIT);
    } finally {
      await viaRelay.close();
      await relay.close();
    }
  });

  it('says the program cannot be reached when the address lacks its token or has a wrong one', async () => {
    const origin = new URL(serve.url).origin;
    const cases = [
      [`${origin}/`, d['app.noToken']],
      [`${origin}/?token=not-this-runs-token`, d['app.noCore']],
    ];
    for (const [url, text] of cases) {
      const other = await browser.context.newPage();
      await other.addInitScript(() => {
        localStorage.setItem('kivora-billiard-ui', JSON.stringify({ state: { locale: 'en' }, version: 0 }));
      });
      await other.goto(url);
      const message = other.getByTestId('gate-unreachable');
      await message.waitFor(WAIT);
      assert.equal((await message.textContent()).trim(), text);
      assert.equal(await other.getByTestId('gate-busy').count(), 0);
      await other.close();
    }
  });
  it('offers as transfer targets only the idle tables the core names, and moves the play there', async () => {
    let snapshot = await callCore(page, serve.url, 'floor.snapshot');
    let from = snapshot.tables.find((t) => t.status === 'playing');
    if (!from) {
      from = snapshot.tables[0];
      await callCore(page, serve.url, 'floor.startSession', { tableId: from.id, tariffId: null, isUnlimited: true });
      snapshot = await callCore(page, serve.url, 'floor.snapshot');
    }
    const idle = snapshot.tables.filter((t) => t.status === 'idle' && t.id !== from.id).map((t) => t.name);
    assert.ok(idle.length > 0, 'the seeded hall has an idle table');
    const card = page.locator(`.kv-tcard[data-status=playing]`, { hasText: from.name });
    await card.getByRole('button', { name: d['billiard.tableCard.transfer'] }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: fill(d['billiard.transfer.title'], { tableName: from.name }) }).waitFor(WAIT);
    const offered = await dialog.locator('select option').allTextContents();
    assert.deepEqual(offered, idle);
    await dialog.getByRole('button', { name: d['billiard.transfer.confirm'], exact: true }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: idle[0] }).waitFor(WAIT);
    const after = await callCore(page, serve.url, 'floor.snapshot');
    assert.equal(after.tables.find((t) => t.id === from.id).status, 'idle');
  });

  it('opens the start dialog at an arrival with the tile and note the core chose from the booking', async () => {
    await callCore(page, serve.url, 'floor.createTable', { name: 'Table 9', type: 'pool' });
    await callCore(page, serve.url, 'floor.upsertTariff', { tariff: { name: 'Two hours', durationMinutes: 120, price: 1800 } });
    let snapshot = await callCore(page, serve.url, 'floor.snapshot');
    const tableId = snapshot.tables.find((t) => t.name === 'Table 9').id;
    // The booking names the second tariff in display order, so the first is not what opens.
    const [first, booked] = snapshot.tariffs;
    assert.equal(booked.durationMinutes, 120);
    const at = (minutes) => new Date(Date.now() + minutes * 60_000).toISOString();
    await callCore(page, serve.url, 'floor.createReservation', {
      request: { tableId, clientName: 'Anna', reservedFrom: at(30), reservedUntil: at(150), tariffId: booked.id, status: 'confirmed', note: 'window' },
    });

    await page.getByRole('tab', { name: d['billiard.tabs.reservations'] }).click();
    const row = page.locator('.kv-res', { hasText: 'Anna' });
    await row.getByRole('button', { name: d['billiard.reservations.arrivedBtn'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: fill(d['billiard.sessionStart.title'], { tableName: 'Table 9' }) }).waitFor(WAIT);
    const tile = (text) => dialog.locator('.kv-tile', { hasText: text }).first();
    assert.equal(await tile(booked.durationText).getAttribute('aria-pressed'), 'true');
    assert.equal(await tile(first.durationText).getAttribute('aria-pressed'), 'false');
    assert.equal(await dialog.locator('#start-note').inputValue(), 'Anna \u2014 window');
    assert.equal((await dialog.getByTestId('start-confirm').textContent()).trim(), `${d['billiard.sessionStart.startBtn']} \u2014 ${booked.priceText}`);
    await dialog.getByTestId('start-confirm').click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 9' }).waitFor(WAIT);
    snapshot = await callCore(page, serve.url, 'floor.snapshot');
    const session = snapshot.tables.find((t) => t.id === tableId).activeSession;
    assert.equal(session.tariffId, booked.id);
    assert.equal(session.isUnlimited, false);
    assert.equal(session.note, 'Anna \u2014 window');
  });
});
