// Signing in for real: the login screen of a fresh install (no stored account)
// against a scripted cloud service on loopback, then the floor, with the
// first synchronisation reaching the service with the new token.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { dictionary, launchBrowser, startServe, WAIT } from './harness.mjs';

const ACCOUNT = { email: 'op@hall.test', password: 'right-password' };

/** A scripted service: answers the calls the core makes and keeps every request. */
async function startScriptedService() {
  const requests = [];
  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      const parsed = body ? JSON.parse(body) : null;
      requests.push({ method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: parsed });
      const route = `${req.method} ${url.pathname}`;
      if (route === 'POST /api/v1/auth/login') {
        if (parsed?.email === ACCOUNT.email && parsed?.password === ACCOUNT.password) {
          return json(res, 200, {
            accessToken: 'access-1',
            refreshToken: 'refresh-1',
            user: { email: ACCOUNT.email },
            business: { id: 'biz-e2e', name: 'Cue Club', currency: 'KZT' },
            role: 'owner',
            permissions: [],
          });
        }
        return json(res, 401, { statusCode: 401, code: 'invalid_credentials', message: 'Invalid email or password' });
      }
      if (route === 'GET /api/v1/sync/pull') return json(res, 200, { operations: [], currentVersion: '0' });
      if (route === 'GET /api/v1/sync/checksum') return json(res, 200, { entities: [] });
      if (route === 'POST /api/v1/sync/push') return json(res, 200, { serverVersion: '0', results: [] });
      return json(res, 404, { statusCode: 404, message: 'Not found' });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}/api/v1`,
    requests,
    close: () => new Promise((r) => server.close(r)),
  };
}

describe('signing in on a fresh install', { timeout: 120_000 }, () => {
  let service;
  let serve;
  let browser;
  before(async () => {
    service = await startScriptedService();
    serve = await startServe({ signedIn: false, server: service.base });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    const reports = (await serve?.stop()) ?? [];
    await service?.close();
    assert.deepEqual(reports, [], serve?.log());
  });

  it("refuses a wrong password in the page's language, then signs in and syncs", async () => {
    const d = dictionary('ru'); // the first-start language
    const page = await browser.context.newPage();
    await page.goto(serve.url);

    const email = page.locator('#login-email');
    await email.waitFor(WAIT);
    await email.fill(`  ${ACCOUNT.email} `);
    await page.locator('#login-password').fill('wrong');
    await page.getByRole('button', { name: d['auth.signIn'] }).click();
    // The service's refusal, told by its code in the form's language.
    await page.getByRole('alert').filter({ hasText: d['auth.error.invalidCredentials'] }).waitFor(WAIT);

    await page.locator('#login-password').fill(ACCOUNT.password);
    await page.getByRole('button', { name: d['auth.signIn'] }).click();
    await page.getByRole('button', { name: d['settings.title'] }).waitFor(WAIT);

    const logins = service.requests.filter((r) => r.path === '/api/v1/auth/login');
    assert.equal(logins.length, 2);
    for (const r of logins) {
      assert.equal(r.body.email, ACCOUNT.email); // sent without the spaces around it
      assert.equal(r.headers.authorization, undefined);
      assert.equal(r.headers['x-kivora-device'], undefined);
      assert.equal(r.headers['x-kivora-app'], undefined);
    }
    // The first synchronisation runs with the new token.
    const deadline = Date.now() + 20_000;
    let pull;
    while (!(pull = service.requests.find((r) => r.path === '/api/v1/sync/pull')) && Date.now() < deadline)
      await new Promise((r) => setTimeout(r, 100));
    assert.ok(pull, 'the core pulled after signing in');
    assert.equal(pull.query, '?since_version=0');
    assert.equal(pull.headers.authorization, 'Bearer access-1');
    assert.equal(pull.headers['x-kivora-app'], 'billiard');
    assert.ok(pull.headers['x-kivora-device']);
    assert.equal(serve.log().includes(ACCOUNT.password), false);
    assert.equal(serve.log().includes('access-1'), false);
  });

  it("opens a first start in the browser's language, with the language choice and the password rule before signing in", async () => {
    const fresh = await startServe({ signedIn: false, server: service.base });
    const german = await launchBrowser({ locale: 'de-DE' });
    try {
      const page = await german.context.newPage();
      await page.goto(fresh.url);
      const de = dictionary('de');
      const en = dictionary('en');
      // A profile of its own: nothing stored, so the sign-in speaks German.
      await page.getByRole('button', { name: de['auth.signIn'] }).waitFor(WAIT);
      await page.getByTestId('login-language').selectOption('en');
      await page.getByRole('button', { name: en['auth.signIn'] }).waitFor(WAIT);
      await page.getByRole('button', { name: en['auth.noAccount'] }).click();
      await page.getByText(en['auth.passwordRule']).waitFor(WAIT);
      await page.close();
    } finally {
      await german.close();
      assert.deepEqual(await fresh.stop(), [], fresh.log());
    }
  });
});
