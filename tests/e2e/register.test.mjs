// A new hall registered through the real login screen against kivora-cloud
// (requiring e-mail confirmation, the code read from the service's log), up
// to the floor, with the service's refusals shown in the form's language by their code.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { dictionary, launchBrowser, startCloud, startServe, WAIT } from './harness.mjs';

const HALL = { name: 'Aidar', businessName: 'Cue Club', email: 'owner@cue.test', password: 'long enough secret' };
const TAKEN = 'taken@cue.test';

describe('registering a new hall', { timeout: 180_000 }, () => {
  let cloud;
  let serve;
  let browser;
  before(async () => {
    cloud = await startCloud({ args: ['--require-verification'] });
    serve = await startServe({ signedIn: false, server: cloud.api });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    const reports = [...((await serve?.stop()) ?? []), ...((await cloud?.stop()) ?? [])];
    assert.deepEqual(reports, [], serve?.log());
  });

  const register = (email) =>
    fetch(`${cloud.api}/auth/register`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...HALL, email, currency: 'KZT', businessType: 'billiard' }),
    });

  it('creates the account, confirms the code and reaches the floor', async () => {
    // An address in use: an account registered and confirmed (an unconfirmed one can still be
    // registered again by the address's owner).
    assert.equal((await register(TAKEN)).status, 201);
    const takenCode = cloud.log().match(new RegExp(`verification code for ${TAKEN}: (\\d{6})`));
    assert.ok(takenCode, cloud.log());
    const confirmed = await fetch(`${cloud.api}/auth/verify-email`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: TAKEN, code: takenCode[1] }),
    });
    assert.equal(confirmed.status < 300, true, `verify-email answered ${confirmed.status}`);
    const taken = await register(TAKEN);
    assert.equal(taken.status, 409);
    assert.equal((await taken.json()).code, 'email_taken');

    const d = dictionary('ru'); // the first-start language
    const takenMessage = d['auth.error.emailTaken']; // the service's refusal, in the form's language
    const page = await browser.context.newPage();
    await page.goto(serve.url);
    await page.locator('#login-email').waitFor(WAIT);
    await page.locator('#login-email').fill(TAKEN);
    await page.getByRole('button', { name: d['auth.noAccount'] }).click();

    // Register mode: its fields, the e-mail kept, the name field focused, nothing sendable yet.
    const signUp = page.getByRole('button', { name: d['auth.signUp'] });
    await page.locator('#login-name:focus').waitFor(WAIT);
    assert.equal(await page.locator('#login-email').inputValue(), TAKEN);
    assert.equal(await page.locator('#login-password').getAttribute('autocomplete'), 'new-password');
    await page.getByRole('button', { name: d['auth.haveAccount'] }).waitFor(WAIT);
    assert.equal(await signUp.isDisabled(), true);

    await page.locator('#login-name').fill(' A ');
    await page.locator('#login-business').fill(`  ${HALL.businessName} `);
    await page.locator('#login-password').fill('seven77');
    assert.equal(await signUp.isDisabled(), true, 'a one-letter name and a 7-character password');
    await page.locator('#login-name').fill(` ${HALL.name} `);
    assert.equal(await signUp.isDisabled(), true, 'a 7-character password');
    await page.locator('#login-password').fill(HALL.password);
    assert.equal(await signUp.isDisabled(), false);

    await signUp.click();
    await page.getByRole('alert').filter({ hasText: takenMessage }).waitFor(WAIT);

    await page.locator('#login-email').fill(HALL.email);
    await signUp.click();

    // Verify mode: only the code, no switch link.
    const code = page.locator('#login-code');
    await code.waitFor(WAIT);
    const verify = page.getByRole('button', { name: d['auth.verify'] });
    assert.equal(await verify.isDisabled(), true);
    assert.equal(await page.locator('#login-email').count(), 0);
    assert.equal(await page.getByRole('button', { name: d['auth.haveAccount'] }).count(), 0);
    const sent = cloud.log().match(new RegExp(`verification code for ${HALL.email}: (\\d{6})`));
    assert.ok(sent, cloud.log());
    const wrong = sent[1].replace(/.$/, (c) => String((Number(c) + 1) % 10));
    await code.fill(wrong);
    await verify.click();
    await page.getByRole('alert').waitFor(WAIT);
    assert.notEqual(await page.getByRole('alert').textContent(), d['auth.error.generic']);
    assert.equal(await code.inputValue(), wrong, 'a refused code stays entered');

    await code.fill(` ${sent[1]} `);
    await verify.click();
    const settings = page.getByRole('button', { name: d['settings.title'] });
    await settings.waitFor(WAIT);

    // The hall as registered, its name trimmed, and the account signs in with what was typed.
    const login = await fetch(`${cloud.api}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: HALL.email, password: HALL.password }),
    });
    assert.equal(login.status, 200);
    const account = await login.json();
    assert.equal(account.business.name, HALL.businessName);
    assert.equal(account.user.name, HALL.name);
    assert.equal(account.business.currency, 'KZT');
    assert.equal(serve.log().includes(HALL.password), false);
  });
});
