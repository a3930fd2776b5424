// The account screens against kivora-cloud: a hall registered and confirmed through the real
// sign-in screen, the settings screen's account and sync blocks, sign-out, a second hall on the
// same device (the first hall's rows emptied from it), the pending-changes count following a
// change made while the service is away, and the first hall signed in again with its data pulled.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, callCore, dictionary, launchBrowser, restartableCloud, setPrefs, startServe, VIEWPORTS, WAIT } from './harness.mjs';

const SYNC_WAIT = { timeout: 90_000 };
const HALL_A = { name: 'Aidar', businessName: 'Cue Club', email: 'a@cue.test', password: 'first hall secret' };
const HALL_B = { name: 'Bota', businessName: 'Break Room', email: 'b@break.test', password: 'second hall secret' };

describe('account screens', { timeout: 400_000 }, () => {
  let cloud;
  let serve;
  let browser;
  let page;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    cloud = restartableCloud({ args: ['--require-verification'] });
    await cloud.start();
    serve = await startServe({ signedIn: false, server: cloud.api });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await page.locator('#login-email').waitFor(WAIT);
    await setPrefs(page, { locale: 'en' });
  });
  after(async () => {
    await browser?.close();
    const reports = [...((await serve?.stop()) ?? []), ...((await cloud?.stop()) ?? [])];
    assert.deepEqual(reports, [], serve?.log());
  });

  const settingsButton = () => page.getByRole('button', { name: d['settings.title'], exact: true });
  const pending = () => page.getByTestId('settings-pending');

  async function registerHall(hall) {
    await page.getByRole('button', { name: d['auth.noAccount'] }).click();
    await page.locator('#login-name:focus').waitFor(WAIT);
    await page.locator('#login-name').fill(hall.name);
    await page.locator('#login-business').fill(hall.businessName);
    await page.locator('#login-email').fill(hall.email);
    await page.locator('#login-password').fill(hall.password);
    await page.getByRole('button', { name: d['auth.signUp'] }).click();
    await page.locator('#login-code:focus').waitFor(WAIT);
    const sent = cloud.log().match(new RegExp(`verification code for ${hall.email.replace('.', '\\.')}: (\\d{6})`));
    assert.ok(sent, cloud.log());
    await page.locator('#login-code').fill(sent[1]);
    await page.getByRole('button', { name: d['auth.verify'] }).click();
    await settingsButton().waitFor(WAIT);
  }

  async function openSettings() {
    await settingsButton().click();
    await page.getByRole('heading', { name: d['settings.title'] }).waitFor(WAIT);
  }

  async function signOut() {
    await openSettings();
    const button = page.getByRole('button', { name: d['auth.logout'] });
    assert.match(await button.getAttribute('class'), /kv-btn--danger/);
    await button.click();
    await page.locator('#login-email').waitFor(WAIT);
  }

  it('shows the sign-in screen laid out, checked and focused as it should be', async () => {
    const email = page.locator('#login-email');
    await page.locator('#login-email:focus').waitFor(WAIT);
    assert.equal(await email.getAttribute('autocomplete'), 'username');
    assert.equal(await page.locator('#login-password').getAttribute('autocomplete'), 'current-password');
    await page.getByRole('heading', { name: d['app.name'] }).waitFor(WAIT);
    await page.getByText(d['app.tagline']).waitFor(WAIT);
    const signIn = page.getByRole('button', { name: d['auth.signIn'] });
    await email.fill('nobody.cue.test');
    await page.locator('#login-password').fill('x');
    assert.equal(await signIn.isDisabled(), true, 'an address without "@"');
    await email.fill('  nobody@cue.test ');
    assert.equal(await signIn.isDisabled(), false);
    // The service's own words for an unknown account, not the generic text.
    await signIn.click();
    const alert = page.getByRole('alert');
    await alert.waitFor(WAIT);
    assert.notEqual((await alert.textContent()).trim(), d['auth.error.generic']);
    // (An e-mail input hands its value over without the surrounding spaces.)
    assert.equal(await email.inputValue(), 'nobody@cue.test', 'a refusal keeps what was typed');
    const width = await page.locator('.kv-login__panel').evaluate((el) => el.getBoundingClientRect().width);
    assert.ok(width <= 380, `the panel is ${width} px wide`);
    await email.fill('');
    await page.locator('#login-password').fill('');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await page.screenshot({ path: path.join(artifacts, `sign-in-${vp.width}x${vp.height}.png`) });
    }
    await page.setViewportSize(VIEWPORTS[0]);
  });

  it('registers a hall, shows its account and signs out', async () => {
    await registerHall(HALL_A);
    await callCore(page, serve.url, 'floor.createTable', { name: 'Alpha table', type: 'pool' });
    await page.locator('.kv-tcard', { hasText: 'Alpha table' }).waitFor(WAIT);
    await openSettings();
    assert.equal((await page.getByTestId('settings-business').textContent()).trim(), HALL_A.businessName);
    assert.equal((await page.getByTestId('settings-email').textContent()).trim(), HALL_A.email);
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=settings-pending]')?.textContent === text,
      `${d['settings.syncPending']}: 0`,
      SYNC_WAIT,
    );
    await page.getByRole('button', { name: d['common.back'] }).click();
    await settingsButton().waitFor(WAIT);
    await signOut();
  });

  it('registers a second hall on the device: the first hall is emptied from it', async () => {
    await registerHall(HALL_B);
    await page.getByText(d['billiard.grid.noTables']).waitFor(WAIT);
    assert.equal(await page.locator('.kv-tcard', { hasText: 'Alpha table' }).count(), 0);
    assert.match(serve.log(), /local data and sync queue emptied/);
    await openSettings();
    assert.equal((await page.getByTestId('settings-business').textContent()).trim(), HALL_B.businessName);
  });

  it('counts a change made while the service is away, and back to 0 once it returns', async () => {
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=settings-pending]')?.textContent === text,
      `${d['settings.syncPending']}: 0`,
      SYNC_WAIT,
    );
    await cloud.halt();
    await callCore(page, serve.url, 'floor.createTable', { name: 'Offline table', type: 'pool' });
    await page.waitForFunction(
      () => {
        const m = document.querySelector('[data-testid=settings-pending]')?.textContent?.match(/: (\d+)$/);
        return m && Number(m[1]) > 0;
      },
      null,
      WAIT,
    );
    await cloud.start();
    await page.waitForFunction(
      (text) => document.querySelector('[data-testid=settings-pending]')?.textContent === text,
      `${d['settings.syncPending']}: 0`,
      SYNC_WAIT,
    );
    assert.ok(await pending().isVisible());
  });

  it('signs in to the first hall again from the keyboard, its data coming back from the service', async () => {
    await page.getByRole('button', { name: d['common.back'] }).click();
    await settingsButton().waitFor(WAIT);
    await signOut();
    // From the keyboard alone: the e-mail field has the focus, Tab to the password, Enter.
    await page.locator('#login-email:focus').waitFor(WAIT);
    await page.keyboard.type(HALL_A.email);
    await page.keyboard.press('Tab');
    await page.keyboard.type(HALL_A.password);
    await page.keyboard.press('Enter');
    await page.locator('.kv-tcard', { hasText: 'Alpha table' }).waitFor(SYNC_WAIT);
    assert.equal(await page.locator('.kv-tcard', { hasText: 'Offline table' }).count(), 0);
  });
});
