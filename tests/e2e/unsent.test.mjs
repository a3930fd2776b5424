// Nothing a device holds is lost quietly, against kivora-cloud behind a wire this test can cut:
// a change the service refuses is listed in the settings with its reason and goes out again on
// "Send again"; sign-out with changes waiting asks, with their count, and Cancel keeps the device
// signed in with its changes; a renewal whose answer is cut on the wire leaves the device signed
// in (the service gives the same successor again), also across a restart; the header says how
// synchronisation stands at a glance.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { randomUUID } from 'node:crypto';
import { artifacts, callCore, dictionary, fill, launchBrowser, restartableCloud, root, setPrefs, startServe } from './harness.mjs';

const WAIT = { timeout: 20_000 };
const SYNC_WAIT = { timeout: 90_000 };
const HALL = { name: 'Dana', businessName: 'Green Baize', email: 'dana@baize.test', password: 'baize hall secret' };

/**
 * The wire between the devices and kivora-cloud: HTTP and the live channel pass through unchanged,
 * except what the test asks for. `cutNextRenewal` lets one POST /auth/refresh reach the service and
 * be answered there, then cuts the connection before the answer gets back; `refuseNextPush` answers
 * one push itself, refusing every operation in it as a service would; `offline` cuts every
 * connection and refuses new ones.
 */
async function wireTo(cloudAddress) {
  const [host, port] = cloudAddress.split(':');
  const sockets = new Set();
  const wire = { cutNextRenewal: false, refuseNextPush: null, offline: false, cutAnswers: [], renewals: 0 };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (wire.offline) return req.socket.destroy();
      if (req.url.endsWith('/sync/push') && wire.refuseNextPush) {
        const reason = wire.refuseNextPush;
        wire.refuseNextPush = null;
        const sent = JSON.parse(body.toString());
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(
          JSON.stringify({
            serverVersion: sent.sinceVersion ?? '0',
            results: sent.operations.map((op) => ({ entity: op.entity, entityId: op.entityId, status: 'failed', error: reason })),
          }),
        );
        return;
      }
      const renewal = req.url.endsWith('/auth/refresh');
      if (renewal) wire.renewals += 1;
      const cut = renewal && wire.cutNextRenewal;
      if (cut) wire.cutNextRenewal = false;
      const upstream = http.request({ host, port: Number(port), method: req.method, path: req.url, headers: req.headers }, (answer) => {
        const back = [];
        answer.on('data', (c) => back.push(c));
        answer.on('end', () => {
          const text = Buffer.concat(back);
          if (cut) {
            // The service has answered (and rotated the token); the device never hears it.
            wire.cutAnswers.push(JSON.parse(text.toString()));
            req.socket.destroy();
            return;
          }
          res.writeHead(answer.statusCode, answer.headers);
          res.end(text);
        });
      });
      upstream.on('error', () => req.socket.destroy());
      upstream.end(body);
    });
  });
  server.on('connection', (s) => {
    if (wire.offline) return s.destroy();
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  // The live channel: a plain byte pipe once upgraded.
  server.on('upgrade', (req, client, head) => {
    if (wire.offline) return client.destroy();
    const upstream = net.connect(Number(port), host, () => {
      let request = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) request += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      upstream.write(request + '\r\n');
      if (head.length) upstream.write(head);
      client.pipe(upstream);
      upstream.pipe(client);
    });
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
      s.on('error', () => {});
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return Object.assign(wire, {
    api: `http://127.0.0.1:${server.address().port}/api/v1`,
    goOffline() {
      wire.offline = true;
      for (const s of sockets) s.destroy();
    },
    goOnline() {
      wire.offline = false;
    },
    async close() {
      wire.goOffline();
      await new Promise((r) => server.close(r));
    },
  });
}

/** serve on a configuration directory this test keeps, so the same device can be started again. */
async function serveOn(config) {
  const bin = process.env.KIVORA_BIN ?? path.join(root, 'build/asan/host/kivora-billiard');
  const child = spawn(bin, ['serve', '--port', '0'], {
    // Its service comes and goes under the test's control: serve starts none of its own.
    env: {
      ...process.env,
      KIVORA_CLOUD_AUTOSTART: '0',
      XDG_CONFIG_HOME: config,
      XDG_DATA_HOME: path.join(config, '..', 'data'),
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`serve printed no address in 30 s\n${log}`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=\S+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited with ${code}\n${log}`));
    });
  });
  return {
    url,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGTERM');
        await exited;
      }
      return log.split('\n').filter((l) => /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l));
    },
  };
}

async function postJson(url, body, token) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

describe('nothing unsent is lost quietly', { timeout: 500_000 }, () => {
  let cloud;
  let wire;
  let serve;
  let browser;
  let page;
  const reports = [];
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    cloud = restartableCloud();
    await cloud.start();
    wire = await wireTo(cloud.address);
    const registered = await postJson(`${cloud.api}/auth/register`, {
      name: HALL.name,
      email: HALL.email,
      password: HALL.password,
      businessName: HALL.businessName,
      currency: 'KZT',
      businessType: 'billiard',
    });
    assert.ok(registered.body?.accessToken, JSON.stringify(registered));
    serve = await startServe({ signedIn: false, server: wire.api });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await page.locator('#login-email').waitFor(WAIT);
    await setPrefs(page, { locale: 'en' });
    await page.locator('#login-email').fill(HALL.email);
    await page.locator('#login-password').fill(HALL.password);
    await page.getByRole('button', { name: d['auth.signIn'] }).click();
    await page.getByTestId('sync-badge').waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    reports.push(...((await serve?.stop()) ?? []));
    await wire?.close();
    reports.push(...((await cloud?.stop()) ?? []));
    assert.deepEqual(reports, [], serve?.log());
  });

  const badge = () => page.getByTestId('sync-badge');
  const badgeState = (state) =>
    page.waitForFunction((s) => document.querySelector('[data-testid=sync-badge]')?.getAttribute('data-state') === s, state, SYNC_WAIT);
  const openSettings = async () => {
    await page.getByRole('button', { name: d['settings.title'], exact: true }).click();
    await page.getByRole('heading', { name: d['settings.title'] }).waitFor(WAIT);
  };
  const back = async () => {
    await page.getByRole('button', { name: d['common.back'] }).click();
    await badge().waitFor(WAIT);
  };
  const pendingIs = (n) =>
    page.waitForFunction(
      (text) => document.querySelector('[data-testid=settings-pending]')?.textContent === text,
      `${d['settings.syncPending']}: ${n}`,
      SYNC_WAIT,
    );

  it('says in the header that everything was sent', async () => {
    await badgeState('synced');
    assert.equal((await badge().textContent()).trim(), d['sync.state.synced']);
  });

  it('lists a refused change in the settings with its reason, and sends it again on the operator\'s word', async () => {
    wire.refuseNextPush = 'Table name already in use';
    await callCore(page, serve.url, 'floor.createTable', { name: 'Corner table', type: 'pool' });
    await badgeState('refused');
    assert.equal((await badge().textContent()).trim(), fill(d['sync.state.refused'], { count: 1 }));
    await page.screenshot({ path: path.join(artifacts, 'sync-badge-refused-1024x720.png') });

    await badge().click();
    await page.getByRole('heading', { name: d['settings.title'] }).waitFor(WAIT);
    assert.equal((await page.getByTestId('settings-refused').textContent()).trim(), `${d['settings.syncRefused']}: 1`);
    const item = page.getByTestId('settings-refused-item');
    await item.waitFor(WAIT);
    const text = await item.textContent();
    assert.ok(text.includes(`${d['settings.refused.entity.billiard_tables']} · Corner table`), text);
    assert.ok(text.includes('Table name already in use'), text);
    await page.screenshot({ path: path.join(artifacts, 'settings-refused-1024x720.png') });
    await pendingIs(0);

    // Kept on the device, not pushed on its own: the service's log has no table of that name yet.
    await item.getByRole('button', { name: d['settings.refused.resend'] }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=settings-refused-item]').length === 0, null, SYNC_WAIT);
    await pendingIs(0);
    assert.equal((await page.getByTestId('settings-refused').textContent()).trim(), `${d['settings.syncRefused']}: 0`);

    // The service has it now: another device of the hall pulls it.
    const login = await postJson(`${cloud.api}/auth/login`, { email: HALL.email, password: HALL.password });
    const pull = await fetch(`${cloud.api}/sync/pull?since_version=0`, { headers: { authorization: `Bearer ${login.body.accessToken}` } });
    const ops = (await pull.json()).operations;
    assert.equal(ops.filter((op) => op.entity === 'billiard_tables' && op.payload.name === 'Corner table').length, 1);
    await back();
    await badgeState('synced');
  });

  it('asks before signing out with changes waiting, and Cancel keeps the device signed in with them', async () => {
    wire.goOffline();
    await callCore(page, serve.url, 'floor.createTable', { name: 'Offline table', type: 'pool' });
    await badgeState('offline');
    assert.equal(
      (await badge().textContent()).trim(),
      `${d['sync.state.offline']} · ${fill(d['sync.state.waiting'], { count: 1 })}`,
    );
    await openSettings();
    await pendingIs(1);
    await page.getByTestId('settings-signout').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor(SYNC_WAIT);
    assert.equal((await page.getByTestId('unsent-text').textContent()).trim(), fill(d['signOut.unsent.text'], { count: 1 }));
    await page.screenshot({ path: path.join(artifacts, 'sign-out-unsent-1024x720.png') });
    await dialog.getByRole('button', { name: d['action.cancel'] }).click();
    await dialog.waitFor({ state: 'detached', timeout: 20_000 });
    // Still signed in, still holding the change.
    assert.equal((await page.getByTestId('settings-business').textContent()).trim(), HALL.businessName);
    await pendingIs(1);

    // The network returns: the page says so and the change goes out at once.
    wire.goOnline();
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await pendingIs(0);
    await back();
    await badgeState('synced');
  });

  it('keeps the device signed in when a renewal\'s answer is cut on the wire, and after a restart', async () => {
    // A device of this hall with only its stored refresh token, as after any restart.
    const login = await postJson(`${cloud.api}/auth/login`, { email: HALL.email, password: HALL.password });
    const dir = mkdtempSync(path.join(tmpdir(), 'kivora-e2e-renewal-'));
    const appDir = path.join(dir, 'config', 'app.kivora.billiard');
    mkdirSync(appDir, { recursive: true, mode: 0o700 });
    const authFile = path.join(appDir, 'kivora-billiard-auth');
    writeFileSync(
      authFile,
      JSON.stringify({
        state: {
          refreshToken: login.body.refreshToken,
          user: login.body.user,
          business: login.body.business,
          role: login.body.role,
          permissions: login.body.permissions,
          deviceId: randomUUID(),
        },
        version: 0,
      }),
      { mode: 0o600 },
    );
    writeFileSync(path.join(appDir, 'kivora-billiard-server'), wire.api, { mode: 0o600 });

    wire.cutNextRenewal = true;
    let device = await serveOn(path.join(dir, 'config'));
    const other = await browser.context.newPage();
    try {
      await other.goto(device.url);
      await setPrefs(other, { locale: 'en' });
      // The start-up renewal was answered by the service but never arrived: the floor opens on
      // local data, still signed in.
      await other.getByTestId('sync-badge').waitFor(WAIT);
      assert.equal(wire.cutAnswers.length, 1, 'the first renewal reached the service');
      const successor = wire.cutAnswers[0].refreshToken;
      // The network "returns": the same token goes again, within the grace period.
      await other.evaluate(() => window.dispatchEvent(new Event('online')));
      const stored = () => JSON.parse(readFileSync(authFile, 'utf8')).state.refreshToken;
      for (let waited = 0; stored() !== successor; waited += 100) {
        assert.ok(waited < 20_000, 'the renewal sent again stored the successor');
        await new Promise((r) => setTimeout(r, 100));
      }
      await callCore(other, device.url, 'floor.createTable', { name: 'After the cut', type: 'pool' });
      await other.getByTestId('sync-badge').waitFor(WAIT);
      await other.waitForFunction(
        () => document.querySelector('[data-testid=sync-badge]')?.getAttribute('data-state') === 'synced',
        null,
        SYNC_WAIT,
      );
      assert.match(cloud.log(), /answered with the same successor/);
      assert.equal(stored(), successor, 'the device keeps the successor the service gave');
      assert.equal(await other.locator('#login-email').count(), 0, 'never sent back to the sign-in screen');
      reports.push(...(await device.stop()));

      // Started again: the kept successor renews as usual.
      device = await serveOn(path.join(dir, 'config'));
      await other.goto(device.url);
      await other.getByTestId('sync-badge').waitFor(WAIT);
      await callCore(other, device.url, 'floor.createTable', { name: 'After the restart', type: 'pool' });
      await other.waitForFunction(
        () => document.querySelector('[data-testid=sync-badge]')?.getAttribute('data-state') === 'synced',
        null,
        SYNC_WAIT,
      );
      assert.notEqual(JSON.parse(readFileSync(authFile, 'utf8')).state.refreshToken, successor, 'renewed once more');
      assert.equal(await other.locator('#login-email').count(), 0);
    } finally {
      await other.close();
      reports.push(...(await device.stop()));
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
