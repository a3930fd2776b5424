// The browser build in Chromium: served by `serve --web` under /billiard/, the
// core in the page's worker with its database on OPFS, signed in against
// kivora-cloud; its changes reach the desktop core (serve's own) signed in to
// the same hall and back; the service worker keeps the shell offline and
// leaves writes and other origins alone; lights only record; the install
// prompt follows the browser's offer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { artifacts, dictionary, launchBrowser, root, startCloud, startServe } from './harness.mjs';

const WAIT = { timeout: 30_000 };
const HALL = { name: 'Aidar', businessName: 'Cue Club', email: 'owner@browser.test', password: 'long enough secret' };
const web = path.join(root, 'web', 'dist-browser');

async function signIn(page, d) {
  await page.locator('#login-email').waitFor(WAIT);
  await page.locator('#login-email').fill(HALL.email);
  await page.locator('#login-password').fill(HALL.password);
  await page.getByRole('button', { name: d['auth.signIn'] }).click();
  await page.getByRole('button', { name: d['settings.title'], exact: true }).waitFor(WAIT);
}

async function createTable(page, d, name) {
  await page.getByRole('button', { name: d['billiard.page.addTable'], exact: true }).click();
  const create = page.locator('.kv-modal__panel');
  await create.locator('#create-table-name').fill(name);
  await create.getByRole('button', { name: d['action.add'], exact: true }).click();
  await create.waitFor({ state: 'detached', ...WAIT });
  await page.locator('.kv-tcard', { hasText: name }).waitFor(WAIT);
}

const offer = () =>
  window.dispatchEvent(
    Object.assign(new Event('beforeinstallprompt', { cancelable: true }), {
      prompt: () => Promise.resolve(),
      userChoice: Promise.resolve({ outcome: 'dismissed' }),
    }),
  );

describe('the browser build', { timeout: 300_000 }, () => {
  let cloud;
  let serve;
  let browser;
  let relay; // a relay board that must never hear from the browser build
  const relayHits = [];
  before(async () => {
    if (!existsSync(path.join(web, 'index.html')))
      throw new Error(`${web} is missing: build it first (bash scripts/wasm.sh web)`);
    cloud = await startCloud();
    const registered = await fetch(`${cloud.api}/auth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...HALL, currency: 'KZT', businessType: 'billiard' }),
    });
    assert.equal(registered.status, 201, await registered.text());
    serve = await startServe({ signedIn: false, server: cloud.api, args: ['--web', web] });
    relay = createServer((req, res) => {
      relayHits.push(req.url);
      res.end('{}');
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await new Promise((r) => (relay ? relay.close(r) : r()));
    const reports = [...((await serve?.stop()) ?? []), ...((await cloud?.stop()) ?? [])];
    assert.deepEqual(reports, [], serve?.log());
  });

  it('works offline on OPFS, syncs with the desktop core and installs', async () => {
    const d = dictionary('ru'); // the first-start language
    const origin = new URL(serve.url).origin;
    const app = `${origin}/billiard/`;
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    // The hall's service address, as the settings would keep it.
    await page.addInitScript((api) => {
      if (!localStorage.getItem('kivora-billiard-server')) localStorage.setItem('kivora-billiard-server', api);
    }, cloud.api);
    // Chromium's own install offers would come whenever it decides; the test
    // makes its offers itself, so only those reach the page.
    await page.addInitScript(() =>
      window.addEventListener('beforeinstallprompt', (e) => e.isTrusted && e.stopImmediatePropagation(), true),
    );

    // Opens under the base path, on the sign-in screen, and signs in against kivora-cloud.
    await page.goto(app);
    await signIn(page, d);
    assert.equal(new URL(page.url()).pathname, '/billiard/');
    assert.match(await page.evaluate(() => document.querySelector('link[rel=manifest]').href), /\/billiard\/manifest\.webmanifest$/);

    // The floor works on the local database in the worker.
    await createTable(page, d, 'Стол 1');
    const card = page.locator('.kv-tcard', { hasText: 'Стол 1' });

    // A relay driver can be chosen and kept, but nothing switches it from here.
    await card.getByRole('button', { name: d['billiard.tableCard.settings'] }).click();
    const settings = page.locator('.kv-modal__panel');
    await settings.locator('#ts-source').selectOption('http_relay');
    await settings.getByText(d['billiard.tableSettings.desktopOnly']).waitFor(WAIT);
    assert.equal(await settings.getByRole('button', { name: d['billiard.tableSettings.testOn'] }).isDisabled(), true);
    assert.equal(await settings.getByRole('button', { name: d['billiard.tableSettings.testOff'] }).isDisabled(), true);
    await settings.locator('#ts-url').fill(`http://127.0.0.1:${relay.address().port}`);
    await settings.getByTestId('table-settings-save').click();
    await settings.waitFor({ state: 'detached', ...WAIT });
    await card.locator('.kv-tcard__light').click();
    await card.locator('.kv-tcard__light--on').waitFor(WAIT);
    assert.deepEqual(relayHits, [], 'the light only records its state');

    // The data live in OPFS: a reload finds the table with its light on.
    await page.reload();
    await card.locator('.kv-tcard__light--on').waitFor(WAIT);

    // The desktop core signed in to the same hall gets the table, and its own
    // table comes back to the browser build.
    const desk = await browser.context.newPage();
    await desk.goto(serve.url);
    await signIn(desk, d);
    await desk.locator('.kv-tcard', { hasText: 'Стол 1' }).waitFor(WAIT);
    await createTable(desk, d, 'Стол 2');
    await page.locator('.kv-tcard', { hasText: 'Стол 2' }).waitFor({ timeout: 90_000 });
    await desk.close();

    // The service worker controls the page and has the shell.
    await page.evaluate(() => navigator.serviceWorker.ready);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, WAIT);
    assert.deepEqual(
      await page.evaluate(async () => (await caches.keys()).sort()),
      ['kivora-billiard-shell-v1'],
    );
    // Static files go through it; a POST to this origin and requests to
    // another origin (the cloud service) do not.
    const through = async (url, init) => {
      const response = page.waitForResponse((r) => r.url() === url && r.request().method() === (init?.method ?? 'GET'));
      await page.evaluate(([u, i]) => fetch(u, i).then((r) => r.status, () => 0), [url, init]);
      return (await response).fromServiceWorker();
    };
    assert.equal(await through(`${app}favicon.svg`), true);
    assert.equal(await through(`${app}favicon.svg`, { method: 'POST', body: 'x' }), false);
    assert.equal(await through(`${cloud.api}/sync/pull?since_version=0`), false);

    // Once more online, so the page's files pass through the worker's cache;
    // then the settings route reloads without a network.
    await page.goto(`${app}settings`);
    await page.locator('#settings-language').waitFor(WAIT);
    await browser.context.setOffline(true);
    try {
      await page.reload();
      await page.locator('#settings-language').waitFor(WAIT);
      await page.getByRole('button', { name: d['common.back'] }).click();
      await card.waitFor(WAIT);
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'browser-build-offline.png') });
    } finally {
      await browser.context.setOffline(false);
    }

    // The install prompt comes with the browser's offer and, dismissed, stays away.
    const prompt = page.getByRole('dialog', { name: 'Install Billiard app' });
    assert.equal(await prompt.count(), 0);
    await page.evaluate(offer);
    await prompt.getByRole('button', { name: 'Install app' }).waitFor(WAIT);
    await page.screenshot({ path: path.join(artifacts, 'browser-build-install.png') });
    await prompt.getByRole('button', { name: 'Dismiss install prompt' }).click();
    await prompt.waitFor({ state: 'detached', ...WAIT });
    await page.evaluate(offer);
    // Two frames later it has had every chance to come back.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.equal(await prompt.count(), 0);

    assert.deepEqual(problems, []);
  });
});
