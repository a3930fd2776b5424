// Lights that tell the truth, in a real browser against serve: a relay that refuses raises the
// light-in-doubt mark on its card after every failed switch (by hand and for play) with a sentence
// naming the table and the driver's words behind "Details", until a switch of that light works;
// the settings dialog's test of a Modbus RTU relay on a serial line is a success only when the
// device answers, and a relay that cannot answer is "sent", not "successful"; a relay pin of -1 is
// refused under its field; Test and Save stay in sight at 1024 × 720.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, constants, mkdirSync, mkdtempSync, openSync, readSync, rmSync, writeSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, callCore, dictionary, fill, launchBrowser, setPrefs, startServe, WAIT } from './harness.mjs';

/** An HTTP relay board on loopback that answers 200 and counts what it was sent. */
async function relayBoard() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.end('OK');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)) };
}

/**
 * A pseudo-terminal pair: serve opens `port` as the relay's serial line; `echo()` makes the
 * other end a Modbus RTU device that repeats every command, until `close()`.
 */
async function serialLine() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kivora-pty-'));
  const port = path.join(dir, 'ttyRELAY');
  const peer = path.join(dir, 'ttyDEVICE');
  const socat = spawn('socat', ['-d', '-d', `pty,raw,echo=0,link=${port}`, `pty,raw,echo=0,link=${peer}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  await new Promise((resolve, reject) => {
    let seen = '';
    socat.stderr.on('data', (d) => {
      seen += d;
      if (seen.includes('starting data transfer loop')) resolve();
    });
    socat.on('exit', () => reject(new Error(`socat stopped: ${seen}`)));
  });
  let device = null;
  return {
    port,
    echo() {
      // Non-blocking: the loop polls, so the test's own work goes on between reads.
      const fd = openSync(peer, constants.O_RDWR | constants.O_NOCTTY | constants.O_NONBLOCK);
      let stop = false;
      const buffer = Buffer.alloc(64);
      let pending = Buffer.alloc(0);
      const loop = setInterval(() => {
        if (stop) return;
        let n = 0;
        try {
          n = readSync(fd, buffer, 0, buffer.length, null);
        } catch {
          return;
        }
        pending = Buffer.concat([pending, buffer.subarray(0, n)]);
        while (pending.length >= 8) {
          writeSync(fd, pending.subarray(0, 8));
          pending = pending.subarray(8);
        }
      }, 5);
      device = () => {
        stop = true;
        clearInterval(loop);
        closeSync(fd);
      };
    },
    close() {
      device?.();
      socat.kill();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('lights that tell the truth', { timeout: 300_000 }, () => {
  const d = dictionary('en');
  let serve;
  let browser;
  let page;
  let board;
  let line;
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    board = await relayBoard();
    line = await serialLine();
    serve = await startServe();
    const now = new Date().toISOString();
    const table = (id, name, driver, config, order) =>
      `INSERT INTO billiard_tables (id, business_id, name, status, light_driver, light_config, sort_order, created_at, updated_at) VALUES ('${id}', 'biz-1', '${name}', 'idle', '${driver}', '${JSON.stringify(config)}', ${order}, '${now}', '${now}');`;
    const sql = [
      // Port 9 on loopback: nothing listens, the connection is refused.
      table('t-dark', 'Dark', 'http_relay', { preset: 'generic', url: 'http://127.0.0.1:9', pin: '1' }, 1),
      table('t-serial', 'Serial', 'serial_relay', { port_name: line.port, protocol: 'modbus_rtu', baud_rate: '9600', unit_id: '1', channel: '0' }, 2),
      `INSERT INTO billiard_tariffs (id, business_id, name, duration_minutes, price, created_at, updated_at) VALUES ('tf-hour', 'biz-1', '1 h', 60, 1000, '${now}', '${now}');`,
    ];
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', serve.database], { input: `BEGIN;\n${sql.join('\n')}\nCOMMIT;\n` });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize({ width: 1024, height: 720 });
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.locator('.kv-tcard', { hasText: 'Serial' }).waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    line?.close();
    await board?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  const card = (name) => page.locator('.kv-tcard', { hasText: name });
  const bulb = (name) => card(name).locator('.kv-tcard__light, .kv-tcard__light--on').first();
  const doubt = (name) => card(name).locator('[data-light-doubt=true]');
  const faultToast = (text) => page.locator('.kv-toast--error', { hasText: text });

  it('raises the doubt after every failed switch, says why by table, and clears it once a switch works', async () => {
    const refused = fill(d['billiard.light.fault.refused'], { table: 'Dark' });
    assert.equal(await doubt('Dark').count(), 0);

    // By hand: the bulb.
    await bulb('Dark').click();
    await faultToast(refused).waitFor(WAIT);
    await doubt('Dark').waitFor(WAIT);
    // The driver's own words are one click away, not in the sentence.
    const toast = faultToast(refused).first();
    assert.doesNotMatch(await toast.locator('.kv-toast__message').evaluate((e) => e.firstChild.textContent), /127\.0\.0\.1|curl|error sending/);
    await toast.locator('summary', { hasText: d['billiard.toast.details'] }).click();
    assert.match(await toast.locator('details span').textContent(), /127\.0\.0\.1:9/);
    await page.screenshot({ path: path.join(artifacts, 'light-doubt-1024x720.png') });
    await toast.getByRole('button', { name: d['action.closeNotice'] }).click();

    // For play: the start switches the light on, fails again, the mark stays.
    await card('Dark').getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
    const start = page.getByRole('dialog');
    await start.getByTestId('start-confirm').click();
    await start.waitFor({ state: 'detached', ...WAIT });
    await faultToast(refused).waitFor(WAIT);
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Dark' }).waitFor(WAIT);
    assert.equal(await doubt('Dark').count(), 1);

    // The relay comes back (here: the table points at a board that answers): one switch clears it.
    const tables = (await callCore(page, serve.url, 'floor.snapshot')).tables;
    const dark = tables.find((t) => t.name === 'Dark');
    await callCore(page, serve.url, 'floor.updateTable', {
      tableId: dark.id,
      patch: { lightConfig: JSON.stringify({ preset: 'generic', url: board.url, pin: '1' }) },
    });
    await bulb('Dark').click();
    await page.waitForFunction(() => !document.querySelector('.kv-tcard [data-light-doubt=true]'), null, WAIT);
    assert.deepEqual(board.requests, ['/?pin=1&state=1']);
  });

  it('tests a Modbus RTU relay as switched only when the device answers, and an LCUS one as sent', async () => {
    await card('Serial').getByRole('button', { name: d['billiard.tableCard.settings'] }).click();
    const dialog = page.getByRole('dialog');
    const testOn = dialog.getByRole('button', { name: d['billiard.tableSettings.testOn'] });
    const result = dialog.getByTestId('light-test-result');
    // Test and Save are in sight at 1024 × 720 without scrolling the dialog.
    for (const control of [testOn, dialog.getByTestId('table-settings-save')]) {
      const box = await control.boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 720, `in sight: ${JSON.stringify(box)}`);
    }

    // Nothing answers on the line: not a success, a time-out named for the table.
    await testOn.click();
    await result.waitFor(WAIT);
    assert.match(await result.getAttribute('class'), /kv-dlg__notice--error/);
    assert.equal(await result.evaluate((e) => e.firstChild.textContent), fill(d['billiard.light.fault.timeout'], { table: 'Serial' }));

    // A device that repeats the command: switched.
    line.echo();
    await testOn.click();
    await page.waitForFunction((text) => document.querySelector('[data-testid=light-test-result]')?.textContent === text, d['billiard.tableSettings.testSuccess'], WAIT);
    assert.match(await result.getAttribute('class'), /kv-dlg__notice--success/);

    // An LCUS board cannot answer: the command is sent, and the operator is asked to look.
    await dialog.locator('#ts-serial-protocol').selectOption('lcus');
    await testOn.click();
    await page.waitForFunction((text) => document.querySelector('[data-testid=light-test-result]')?.textContent === text, d['billiard.tableSettings.testSentOn'], WAIT);
    assert.match(await result.getAttribute('class'), /kv-dlg__notice--warning/);
    await page.screenshot({ path: path.join(artifacts, 'light-test-sent-1024x720.png') });
    await dialog.getByRole('button', { name: d['action.cancel'] }).click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  });

  it('refuses a relay pin of -1 under its field', async () => {
    await card('Dark').getByRole('button', { name: d['billiard.tableCard.settings'] }).click();
    const dialog = page.getByRole('dialog');
    await dialog.locator('#ts-pin').fill('-1');
    await dialog.getByTestId('table-settings-save').click();
    await dialog.getByText(d['billiard.error.relayPin']).waitFor(WAIT);
    assert.equal(await dialog.getByTestId('table-settings-refusal').count(), 0);
    await dialog.getByRole('button', { name: d['action.cancel'] }).click();
    const stored = await callCore(page, serve.url, 'floor.snapshot');
    assert.doesNotMatch(stored.tables.find((t) => t.name === 'Dark').lightConfig, /-1/);
  });
});
