// Pausing, voiding and discounting play in a real browser against serve: the card of a paused
// table says so and its timer says paused; a play voided from its card frees the table and is listed
// voided with no amount; a discount typed in the end dialog lowers the figure on the button and
// the history lists it beside the offer.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { artifacts, callCore, dictionary, launchBrowser, money, seedHall, setPrefs, startServe, WAIT } from './harness.mjs';

describe('pause, void and discount', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  let ids;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    ids = await seedHall(page, serve.url);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  const card = (name) => page.locator('.kv-tcard', { hasText: name });

  it('pauses and resumes from the card: the badge and the timer say paused', async () => {
    const one = card('Table 1');
    await one.getByTestId('card-pause').click();
    await one.getByTestId('card-badge').getByText(d['billiard.tableCard.paused']).waitFor(WAIT);
    const timer = one.getByTestId('timer');
    await timer.getByText(d['billiard.timer.paused']).waitFor(WAIT);
    // That the clock stands while paused is the timer's own test (fake timers).
    await one.getByTestId('card-pause').click();
    await one.getByTestId('card-badge').getByText(d['billiard.utils.status.playing']).waitFor(WAIT);
    await timer.getByText(d['billiard.timer.remaining']).waitFor(WAIT);
  });

  it('voids play from the card with a reason: the table is free and history says voided', async () => {
    await card('Table 1').getByTestId('card-void').click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText(d['billiard.sessionEnd.voidHint']).waitFor(WAIT);
    const confirm = dialog.getByTestId('void-confirm');
    assert.equal(await confirm.isDisabled(), true);
    await page.locator('#void-reason').fill('Started on the wrong table');
    await confirm.click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
    await page.locator('.kv-tcard[data-status=idle]', { hasText: 'Table 1' }).waitFor(WAIT);
    await page.getByText(d['billiard.toast.sessionVoided']).first().waitFor(WAIT);
  });

  it('takes a discount off the amount at the end and lists it beside the offer', async () => {
    await callCore(page, serve.url, 'floor.startSession', { tableId: ids['Table 2'], tariffId: null, isUnlimited: true });
    await page.locator('.kv-tcard[data-status=playing]', { hasText: 'Table 2' }).waitFor(WAIT);
    await card('Table 2').getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
    const dialog = page.getByRole('dialog');
    await page.locator('#end-amount').waitFor(WAIT);
    await page.locator('#end-amount').fill('2000');
    await page.locator('#end-discount-kind').selectOption('percent');
    await page.locator('#end-discount').fill('15');
    await dialog.getByTestId('end-discount').getByText(money(300, 'en')).waitFor(WAIT);
    await dialog.getByTestId('end-confirm').getByText(money(1700, 'en')).waitFor(WAIT);
    // Without a reason the core refuses and the dialog stays.
    await dialog.getByTestId('end-confirm').click();
    await page.getByText(d['billiard.error.discountReason']).first().waitFor(WAIT);
    await page.locator('#end-discount-reason').fill('Regular guest');
    await dialog.getByTestId('end-confirm').click();
    await dialog.waitFor({ state: 'detached', ...WAIT });

    await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
    const voided = page.locator('tr[data-voided=true]');
    await voided.waitFor(WAIT);
    assert.equal(await voided.getByTestId('history-voided').textContent(), d['billiard.session.history.voided']);
    assert.match(await voided.textContent(), /Started on the wrong table/);
    const discount = page.getByTestId('history-discount');
    await discount.waitFor(WAIT);
    assert.equal(await discount.textContent(), `${d['billiard.session.history.discount']} −${money(300, 'en')} (15%)`);
    await page.screenshot({ path: `${artifacts}/settlement-history.png` });
  });
});
