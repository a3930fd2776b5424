// A hall tablet on serve over TLS (127.0.0.2): the certificate served is the one whose
// fingerprint serve printed, plain HTTP gets nothing, the tablet pairs once by the printed
// address and keeps working after serve starts again, and once revoked it is refused.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { dictionary, launchBrowser, root, seedConfig, WAIT } from './harness.mjs';

const d = dictionary('ru');
const HOST = '127.0.0.2';

/** serve on HOST with the configuration folder `config`; resolves once it printed its address. */
async function startTlsServe(config, dataDir, port = 0) {
  const bin = process.env.KIVORA_BIN ?? path.join(root, 'build/asan/host/kivora-billiard');
  const child = spawn(bin, ['serve', '--host', HOST, '--port', String(port)], {
    env: { ...process.env, KIVORA_CLOUD_AUTOSTART: '0', XDG_CONFIG_HOME: config, XDG_DATA_HOME: dataDir },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const printed = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`serve printed no address in 30 s\n${log}`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^(https:\/\/127\.0\.0\.2:(\d+)\/pair\?token=[0-9a-f]{32})\nSHA-256 fingerprint ([0-9A-F:]{95})\n/);
      if (m) {
        clearTimeout(timer);
        resolve({ pairAddress: m[1], port: Number(m[2]), fingerprint: m[3], output: () => out });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited with ${code}\n${log}`));
    });
  });
  return {
    ...printed,
    origin: `https://${HOST}:${printed.port}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      return log.split('\n').filter((l) => /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l));
    },
  };
}

/** The fingerprint of the certificate served on the port, as browsers show it. */
function servedFingerprint(port) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: HOST, port, rejectUnauthorized: false }, () => {
      const fingerprint = socket.getPeerCertificate().fingerprint256;
      socket.end();
      resolve(fingerprint);
    });
    socket.on('error', reject);
  });
}

/** Plain HTTP to the port: the status, or the error that ended it. */
function plainRequest(port, target) {
  return new Promise((resolve) => {
    const req = http.get({ host: HOST, port, path: target, headers: { Connection: 'Upgrade', Upgrade: 'websocket' } }, (res) => {
      res.resume();
      resolve(`status ${res.statusCode}`);
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(`upgraded ${res.statusCode}`);
    });
    req.on('error', (e) => resolve(`error ${e.code}`));
    req.setTimeout(10_000, () => req.destroy(new Error('timeout')));
  });
}

describe('a hall tablet on serve over TLS', { timeout: 240_000 }, () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'kivora-e2e-tablets-'));
  const config = path.join(dir, 'config');
  const data = path.join(dir, 'data');
  let serve;
  let browser;

  before(async () => {
    seedConfig(config);
    serve = await startTlsServe(config, data);
    browser = await launchBrowser({ ignoreHTTPSErrors: true });
  });
  after(async () => {
    await browser?.close();
    if (serve) assert.deepEqual(await serve.stop(), [], 'serve ran clean under the sanitizers');
    rmSync(dir, { recursive: true, force: true });
  });

  it('serves the certificate it printed, pairs once, keeps the tablet across a restart and shuts it out once revoked', async () => {
    // The certificate is the one printed, and the bridge speaks only TLS here.
    assert.equal(await servedFingerprint(serve.port), serve.fingerprint);
    const plain = await plainRequest(serve.port, '/bridge');
    assert.match(plain, /^error /, `plain HTTP got ${plain}`);

    // Unpaired, the page cannot reach the program.
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(`${serve.origin}/`);
    await page.getByTestId('gate-unreachable').waitFor(WAIT);
    assert.equal((await page.getByTestId('gate-unreachable').textContent()).trim(), d['app.noToken']);

    // The printed address pairs the tablet and leads to the floor; the pairing token stays out of the page.
    await page.goto(serve.pairAddress);
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    assert.equal(page.url(), `${serve.origin}/`);
    const cookies = await browser.context.cookies(serve.origin);
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].name, '__Host-kivora-tablet');
    assert.deepEqual([cookies[0].httpOnly, cookies[0].secure, cookies[0].sameSite], [true, true, 'Strict']);
    assert.ok(!serve.pairAddress.includes(cookies[0].value), 'the device token is not the pairing token');

    // serve starts again on the same port: same certificate, the tablet still in without pairing again.
    assert.deepEqual(await serve.stop(), [], 'serve ran clean under the sanitizers');
    const first = serve;
    serve = await startTlsServe(config, data, first.port);
    assert.equal(serve.fingerprint, first.fingerprint);
    assert.notEqual(serve.pairAddress, first.pairAddress);
    await page.goto(`${serve.origin}/settings`);
    const block = page.getByTestId('settings-tablets');
    await block.waitFor(WAIT);
    assert.equal((await page.getByTestId('settings-tablets-fingerprint').textContent()).trim(), serve.fingerprint);
    assert.equal((await page.getByTestId('settings-tablets-address').textContent()).trim(), serve.pairAddress);
    await block.getByRole('img', { name: d['settings.tablets.qr'] }).waitFor(WAIT);
    const row = page.getByTestId('settings-tablet');
    await row.waitFor(WAIT);
    assert.match(await row.textContent(), /Chrome on Linux/);

    // Revoked: its live connection is closed at once and it is refused from then on, reload or not.
    await row.getByRole('button', { name: d['settings.tablets.revoke'] }).click();
    await page.getByTestId('link-banner').waitFor(WAIT);
    await page.goto(`${serve.origin}/`);
    await page.getByTestId('gate-unreachable').waitFor(WAIT);
    assert.equal((await page.getByTestId('gate-unreachable').textContent()).trim(), d['app.noToken']);
    // The old pairing address is spent with its run.
    const spent = await page.goto(first.pairAddress);
    assert.equal(spent.status(), 403);
    assert.deepEqual(
      (await browser.context.cookies(serve.origin)).map((c) => c.value),
      [cookies[0].value],
      'no new pairing',
    );
    assert.deepEqual(problems, []);
  });
});
