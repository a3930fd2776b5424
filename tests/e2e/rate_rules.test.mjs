// The rate rule editor and the hall's billing settings in a real browser against serve: a rule
// refused for a missing name says so under the name; a half-price rule over the coming hours,
// made in the editor, halves the running price of the table playing a fixed hour; the billing
// settings save as they are left and say a refusal under the field. Screenshots of the editor and
// the billing settings at the two window sizes, and of the rules in the five themes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, callCore, dictionary, launchBrowser, money, seedHall, setPrefs, startServe, VIEWPORTS, WAIT } from './harness.mjs';

const THEMES = ['clean', 'dark', 'soft', 'bold', 'glass'];
const pad = (n) => String(n).padStart(2, '0');
// "HH:MM" in UTC, `minutes` from now.
const utcClock = (minutes) => {
  const t = new Date(Date.now() + minutes * 60_000);
  return `${pad(t.getUTCHours())}:${pad(t.getUTCMinutes())}`;
};

describe('rate rules and billing settings', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.setViewportSize(VIEWPORTS[0]);
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en', theme: 'clean', followSystemTheme: false });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    await seedHall(page, serve.url);
    // The rule's times are the hall's: the hall keeps UTC, as the test counts.
    await callCore(page, serve.url, 'floor.setHallDay', { settings: { timeZone: 'UTC' } });
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  const estimateOf = (name) => page.locator('.kv-tcard', { hasText: name }).locator('.kv-timer__estimate');
  const settingsTab = () => page.getByRole('tab', { name: d['billiard.tabs.settings'] });

  it('makes a half-price rule in the editor and the running price follows it', async () => {
    // A fixed hour at 1000 on Table 1.
    await estimateOf('Table 1').getByText(money(1000, 'en')).waitFor(WAIT);
    await settingsTab().click();
    const editor = page.getByTestId('rate-rules');
    await editor.getByText(d['billiard.rateRule.empty']).waitFor(WAIT);
    await editor.getByTestId('rate-rule-add').click();
    const form = editor.getByTestId('rate-rule-form');
    await form.waitFor(WAIT);
    // Saved without a name: the core's refusal stands under the name and nothing is made.
    await form.getByTestId('rate-rule-save').click();
    await form.getByText(d['billiard.rateRule.error.name']).waitFor(WAIT);

    await page.locator('#rate-rule-new-name').fill('Happy hours');
    await page.locator('#rate-rule-new-start').fill(utcClock(-60));
    await page.locator('#rate-rule-new-end').fill(utcClock(240));
    await page.locator('#rate-rule-new-kind').selectOption('percent');
    await page.locator('#rate-rule-new-rate').fill('50');
    await form.getByTestId('rate-rule-save').click();
    await form.waitFor({ state: 'detached', ...WAIT });
    const row = editor.locator('.kv-tariff', { hasText: 'Happy hours' });
    await row.getByText('50 % of the normal rate').waitFor(WAIT);
    await row.getByText(d['billiard.rateRule.everyTable']).waitFor(WAIT);
    const rules = await callCore(page, serve.url, 'floor.rateRules');
    assert.equal(rules.length, 1);
    assert.equal(rules[0].rateKind, 'percent');
    await editor.screenshot({ path: path.join(artifacts, 'rate-rules-editor.png') });

    await page.getByRole('tab', { name: d['billiard.tabs.tables'] }).click();
    await estimateOf('Table 1').getByText(money(500, 'en')).waitFor(WAIT);
  });

  it('saves the billing settings as they are left and refuses a minimum below 0 under the field', async () => {
    await settingsTab().click();
    const pricing = page.getByTestId('hall-pricing');
    await pricing.waitFor(WAIT);
    await page.locator('#kv-pricing-rounding').selectOption('15');
    await page.locator('#kv-pricing-minimum').fill('-5');
    await page.locator('#kv-pricing-base').focus();
    await pricing.getByText(d['billiard.settings.pricing.minimumInvalid']).waitFor(WAIT);
    await page.locator('#kv-pricing-minimum').fill('300');
    await page.locator('#kv-pricing-base').focus();
    await pricing.getByText(d['billiard.settings.pricing.minimumInvalid']).waitFor({ state: 'detached', ...WAIT });
    const saved = await callCore(page, serve.url, 'floor.hallPricing');
    assert.equal(saved.roundingMinutes, 15);
    assert.equal(saved.minimumCharge, 300);
  });

  it('shows the editor at both window sizes and in the five themes', async () => {
    await settingsTab().click();
    const editor = page.getByTestId('rate-rules');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await editor.locator('.kv-tariff', { hasText: 'Happy hours' }).getByRole('button', { name: d['billiard.tariff.edit'] }).click();
      const form = editor.getByTestId('rate-rule-form');
      await form.waitFor(WAIT);
      // Nothing of the form runs past the window.
      const box = await form.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= vp.width + 1, `form inside ${vp.width}px: ${JSON.stringify(box)}`);
      await form.screenshot({ path: path.join(artifacts, `rate-rule-form-${vp.width}x${vp.height}.png`) });
      await form.getByRole('button', { name: d['action.cancel'] }).click();
      const pricing = page.getByTestId('hall-pricing');
      const pbox = await pricing.boundingBox();
      assert.ok(pbox && pbox.x >= 0 && pbox.x + pbox.width <= vp.width + 1, `settings inside ${vp.width}px: ${JSON.stringify(pbox)}`);
      await pricing.screenshot({ path: path.join(artifacts, `hall-pricing-${vp.width}x${vp.height}.png`) });
    }
    await page.setViewportSize(VIEWPORTS[0]);
    for (const theme of THEMES) {
      await setPrefs(page, { theme });
      await settingsTab().click();
      const rules = page.getByTestId('rate-rules');
      await rules.getByText('Happy hours').waitFor(WAIT);
      await rules.screenshot({ path: path.join(artifacts, `rate-rules-${theme}.png`) });
    }
  });
});
