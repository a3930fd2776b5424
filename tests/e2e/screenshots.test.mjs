// The floor laid out for every language, for a phone and for a zoomed page.
// One hall holds every kind of card: play past its end with its light off
// (the longest line a card shows), play running, unlimited play, a table
// reserved now, a booking later, a table out of service and idle tables.
// Screenshots in Russian, Arabic and German at the desktop window and a phone
// land in build/screenshots/ (see docs/ui.md); every one of the thirteen
// languages is measured: no control's text is cut or sticks out of its box,
// no word is broken inside, the page never scrolls sideways, every tab shows
// and the dialog's Accept stays in view.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { callCore, dictionary, launchBrowser, root, setPrefs, startServe, VIEWPORTS, WAIT } from './harness.mjs';

const { chromium } = createRequire(path.join(root, 'web', 'package.json'))('playwright-core');
const shots = path.join(root, 'build', 'screenshots');
const LOCALES = readdirSync(path.join(root, 'i18n', 'locales'))
  .filter((f) => f.endsWith('.json'))
  .map((f) => f.slice(0, -'.json'.length))
  .sort();
const MINUTE = 60_000;
/** A laptop window of 1024 × 720 at 200 % zoom lays the page out in half of it. */
const ZOOMED = { width: 512, height: 360 };

/** Text that must show whole: controls, labels, badges, the timer's lines, titles. */
const WHOLE = [
  'button',
  '[role=tab]',
  '.kv-btn__label',
  '.kv-chip',
  '.kv-stat__label',
  '.kv-stat__value',
  '.kv-tcard__badge',
  '.kv-tcard__type',
  '.kv-tcard__idle',
  '.kv-tcard__soon',
  '.kv-tcard__timeup',
  '.kv-timer__main',
  '.kv-timer__sub',
  '.kv-timer__estimate',
  '.kv-field__label',
  '.kv-page__title',
  '.kv-modal__title',
  '.kv-dlg__duration',
  '.kv-dlg__caption',
].join(', ');
/** Text that may wrap, but only between words. */
const WRAPS = '.kv-stat__label, .kv-tcard__soon, .kv-tcard__timeup, .kv-modal__title, .kv-field__label, .kv-btn__label, [role=tab]';

/**
 * What is wrong with the layout on screen, in words; [] when nothing is. Runs in the page.
 * `wordsWhole` is off for languages written without spaces between words.
 */
function layoutProblems({ whole, wraps, wordsWhole }) {
  const problems = [];
  const width = document.documentElement.clientWidth;
  const name = (el) => `${el.className || el.tagName} "${el.textContent.trim().slice(0, 40)}"`;
  if (document.documentElement.scrollWidth > width) problems.push(`the page scrolls sideways (${document.documentElement.scrollWidth} > ${width})`);
  for (const el of document.querySelectorAll(whole)) {
    const style = getComputedStyle(el);
    // Not drawn, or kept for screen readers only (a phone's inactive tab names); a label squeezed
    // to nothing is drawn and counts.
    if (el.getClientRects().length === 0 || style.visibility === 'hidden' || style.display === 'inline') continue;
    if (style.position === 'absolute' && style.clip !== 'auto') continue;
    const r = el.getBoundingClientRect();
    if (el.scrollWidth > el.clientWidth + 1) problems.push(`cut: ${name(el)} needs ${el.scrollWidth} px, has ${el.clientWidth}`);
    if (r.left < -0.5 || r.right > width + 0.5) problems.push(`outside the window: ${name(el)}`);
    const box = el.parentElement?.closest('.kv-tcard, .kv-modal__panel, .kv-stat, .kv-tabs');
    if (box) {
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5) problems.push(`sticks out of ${box.className.split(' ')[0]}: ${name(el)}`);
    }
  }
  // A selector shows its chosen option whole (its arrow sits in the right padding, or beside it
  // when the browser draws its own).
  const measure = document.createElement('canvas').getContext('2d');
  for (const el of document.querySelectorAll('select')) {
    if (el.getClientRects().length === 0 || el.selectedIndex < 0) continue;
    const style = getComputedStyle(el);
    measure.font = style.font;
    const text = el.options[el.selectedIndex].text;
    const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - (style.appearance === 'none' ? 0 : 20);
    if (measure.measureText(text).width > room + 1) problems.push(`cut: the selector's "${text}" in ${Math.round(room)} px`);
  }
  const tabs = document.querySelector('.kv-tabs');
  if (tabs && tabs.scrollWidth > tabs.clientWidth + 1) problems.push(`the tab bar hides tabs (${tabs.scrollWidth} > ${tabs.clientWidth})`);
  if (wordsWhole) {
    for (const el of document.querySelectorAll(wraps)) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(/[^\s\u2013\u2014-]+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const lines = new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.bottom)));
          if (lines.size > 1) problems.push(`"${m[0]}" broken across lines in ${name(el)}`);
        }
      }
    }
  }
  return [...new Set(problems)];
}

describe('the floor laid out in every language, on a phone and zoomed', { timeout: 600_000 }, () => {
  let serve;
  let browser;
  let page;
  let relay;
  const core = (cmd, args) => callCore(page, serve.url, cmd, args);

  async function assertLayout(p, locale, where) {
    const problems = await p.evaluate(layoutProblems, { whole: WHOLE, wraps: WRAPS, wordsWhole: !['ja', 'zh'].includes(locale) });
    const { width, height } = p.viewportSize();
    assert.deepEqual(problems, [], `${where} in ${locale} at ${width}×${height}`);
  }

  async function showIn(p, locale) {
    await setPrefs(p, { locale });
    await p.getByRole('heading', { name: dictionary(locale)['billiard.page.title'] }).waitFor(WAIT);
    await p.locator('.kv-tcard--overdue').waitFor(WAIT);
    await p.locator('.kv-tcard').nth(7).waitFor(WAIT);
  }

  /** Toasts come and go on their own; the pictures are of what stays. */
  async function closeToasts(p) {
    for (const close of await p.locator('.kv-toast__close').all()) await close.click().catch(() => {});
    await p.locator('.kv-toast').first().waitFor({ state: 'detached', ...WAIT }).catch(() => {});
  }

  async function shoot(p, name) {
    await closeToasts(p);
    await p.screenshot({ path: path.join(shots, `${name}.png`) });
  }

  const size = (p) => `${p.viewportSize().width}x${p.viewportSize().height}`;

  /** Opens the end dialog of the play past its end; answers the dialog. */
  async function openEnd(p, locale) {
    const d = dictionary(locale);
    await p.locator('.kv-tcard--overdue').getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
    const dialog = p.getByRole('dialog');
    await dialog.getByTestId('end-duration').waitFor(WAIT);
    return dialog;
  }

  /** The dialog's Accept is on screen, in the window and not under anything. */
  async function assertAcceptInView(p, dialog, where, accept = dialog.getByTestId('end-confirm')) {
    const box = await accept.boundingBox();
    const { width, height } = p.viewportSize();
    assert.ok(box && box.y >= 0 && box.y + box.height <= height && box.x >= 0 && box.x + box.width <= width, `Accept in the window (${where}): ${JSON.stringify(box)}`);
    const onTop = await accept.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit && el.contains(hit);
    });
    assert.ok(onTop, `nothing covers Accept (${where})`);
  }

  async function closeDialog(dialog, locale) {
    // Cancel comes first (in French the void button reads the same).
    await dialog.getByRole('button', { name: dictionary(locale)['action.cancel'], exact: true }).first().click();
    await dialog.waitFor({ state: 'detached', ...WAIT });
  }

  before(async () => {
    mkdirSync(shots, { recursive: true });
    serve = await startServe();
    // A relay board on loopback, so the play past its end has its light switched off.
    relay = createServer((req, res) => res.end('{}'));
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await page.locator('.kv-page__title').waitFor(WAIT);

    const tables = [
      ['Table 1', 'pool'],
      ['Table 2', 'russian'],
      ['Table 3', 'snooker'],
      ['Table 4', 'pool'],
      ['Table 5', 'pool'],
      ['Table 6', 'carom'],
      ['Table 7', 'american'],
      ['Table 8', 'pool'],
    ];
    for (const [name, type] of tables) await core('floor.createTable', { name, type });
    await core('floor.upsertTariff', { tariff: { name: '1 h', durationMinutes: 60, price: 2000 } });
    await core('floor.upsertTariff', { tariff: { name: '1 min', durationMinutes: 1, price: 150 } });
    assert.equal((await core('floor.saveHallPricing', { settings: { prepaidLightOff: true } })).saved, true);
    let snapshot = await core('floor.snapshot');
    const ids = Object.fromEntries(snapshot.tables.map((x) => [x.name, x.id]));
    const tariff = (minutes) => snapshot.tariffs.find((x) => x.durationMinutes === minutes).id;
    await core('floor.updateTable', {
      tableId: ids['Table 1'],
      patch: { lightDriver: 'http_relay', lightConfig: JSON.stringify({ url: `http://127.0.0.1:${relay.address().port}` }) },
    });
    await core('floor.startSession', { tableId: ids['Table 1'], tariffId: tariff(1), isUnlimited: false });
    await core('floor.startSession', { tableId: ids['Table 2'], tariffId: tariff(60), isUnlimited: false });
    await core('floor.startSession', { tableId: ids['Table 3'], tariffId: tariff(60), isUnlimited: true });
    const now = Date.parse(snapshot.now);
    for (const [table, clientName, from] of [
      ['Table 4', 'Aida', now - MINUTE],
      ['Table 5', 'Bek', now + 25 * MINUTE],
    ])
      await core('floor.createReservation', {
        request: {
          tableId: ids[table],
          clientName,
          reservedFrom: new Date(from).toISOString(),
          reservedUntil: new Date(from + 120 * MINUTE).toISOString(),
          status: 'confirmed',
        },
      });
    await core('floor.updateTable', { tableId: ids['Table 6'], patch: { status: 'maintenance' } });
    // One session in the history, paid on the customer's account.
    await core('floor.startSession', { tableId: ids['Table 8'], tariffId: tariff(60), isUnlimited: false });
    const played = (await core('floor.snapshot')).tables.find((x) => x.name === 'Table 8').activeSession;
    await core('floor.endSession', { sessionId: played.id, tableId: ids['Table 8'], amount: '1500', paymentMethod: 'account' });
    // The one-minute play runs out on the core's clock and its light goes off.
    await page.getByTestId('card-time-up').waitFor({ timeout: 120_000 });
    snapshot = await core('floor.snapshot');
    assert.equal(snapshot.tables.find((x) => x.name === 'Table 4').status, 'reserved');
  });

  after(async () => {
    await browser?.close();
    await new Promise((r) => (relay ? relay.close(r) : r()));
    const reports = (await serve?.stop()) ?? [];
    assert.deepEqual(reports, [], 'sanitizer reports');
  });

  it('pictures the floor, play past its end and the end dialog in Russian, Arabic and German', async () => {
    for (const locale of ['ru', 'ar', 'de']) {
      for (const viewport of VIEWPORTS) {
        await page.setViewportSize(viewport);
        await showIn(page, locale);
        await assertLayout(page, locale, 'the floor');
        await shoot(page, `floor-${locale}-${size(page)}`);
        await page.locator('.kv-tcard--overdue').scrollIntoViewIfNeeded();
        await shoot(page, `overdue-${locale}-${size(page)}`);
        const dialog = await openEnd(page, locale);
        await assertLayout(page, locale, 'the end dialog');
        await assertAcceptInView(page, dialog, locale);
        await shoot(page, `end-${locale}-${size(page)}`);
        await closeDialog(dialog, locale);
      }
    }
  });

  it('fits every one of the thirteen languages on the desktop window and on a phone', async () => {
    // Every language is measured, so the longest text of each key (Russian's "End", Uzbek's
    // "Arrived", French's "Ready" and time-up line, German's table types...) is among them.
    assert.equal(LOCALES.length, 13);
    for (const viewport of VIEWPORTS) {
      await page.setViewportSize(viewport);
      for (const locale of LOCALES) {
        await showIn(page, locale);
        await assertLayout(page, locale, 'the floor');
        const dialog = await openEnd(page, locale);
        await assertLayout(page, locale, 'the end dialog');
        await assertAcceptInView(page, dialog, locale);
        await closeDialog(dialog, locale);
        // History's filters: the payment choice and the dates stand whole.
        const d = dictionary(locale);
        await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
        await page.locator('.kv-history__payment').waitFor(WAIT);
        await assertLayout(page, locale, 'History');
        await page.getByRole('tab', { name: d['billiard.tabs.tables'] }).click();
      }
    }
  });

  it('at 200 % zoom keeps the tab bar at the top and every dialog\'s confirming button in view', async () => {
    // The laptop window at 200 %: twice the pixels per CSS pixel, half the layout width and height.
    const zoomed = await chromium.launch({ executablePath: process.env.KIVORA_CHROMIUM ?? '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
    try {
      const context = await zoomed.newContext({ viewport: ZOOMED, deviceScaleFactor: 2, locale: 'ru-RU' });
      const p = await context.newPage();
      await p.goto(serve.url);
      for (const locale of ['ru', 'ar', 'de']) {
        await showIn(p, locale);
        await assertLayout(p, locale, 'the floor');
        await shoot(p, `floor-${locale}-${size(p)}@2x`);
        // Scrolled to the tables, the header and the tiles have gone up: the tab bar sits under
        // the top bar and the tables get most of the height.
        await p.locator('.kv-tcard').last().scrollIntoViewIfNeeded();
        const tabsBottom = await p.locator('.kv-tabs').evaluate((el) => el.getBoundingClientRect().bottom);
        assert.ok(tabsBottom <= ZOOMED.height * 0.3, `what stays above the tables takes ${tabsBottom} px of ${ZOOMED.height} (${locale})`);
        // Every dialog keeps its confirming button in view, however long its fields.
        const d = dictionary(locale);
        const idle = p.locator('.kv-tcard', { hasText: 'Table 7' });
        const playing = p.locator('.kv-tcard', { hasText: 'Table 2' });
        const dialogs = [
          ['start', () => idle.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }), (x) => x.getByTestId('start-confirm')],
          ['reservation', () => idle.getByRole('button', { name: d['billiard.tableCard.reserve'] }), (x) => x.getByTestId('reservation-save')],
          ['table settings', () => idle.getByRole('button', { name: d['billiard.tableCard.settings'] }), (x) => x.getByTestId('table-settings-save')],
          ['transfer', () => playing.getByRole('button', { name: d['billiard.tableCard.transfer'] }), (x) => x.getByRole('button', { name: d['billiard.transfer.confirm'], exact: true })],
          ['create table', () => p.getByRole('button', { name: d['billiard.page.addTable'] }), (x) => x.getByTestId('create-table-confirm')],
        ];
        for (const [which, opener, confirm] of dialogs) {
          await opener().click();
          const open = p.getByRole('dialog');
          await confirm(open).waitFor(WAIT);
          await assertLayout(p, locale, `the ${which} dialog`);
          await assertAcceptInView(p, open, `${which}, ${locale} zoomed`, confirm(open));
          await closeDialog(open, locale);
        }
        const dialog = await openEnd(p, locale);
        await assertLayout(p, locale, 'the end dialog');
        await assertAcceptInView(p, dialog, `${locale} zoomed`);
        await shoot(p, `end-${locale}-${size(p)}@2x`);
        if (locale !== 'de') {
          await closeDialog(dialog, locale);
          continue;
        }
        // Accept is pressed where it stands: play ends and is paid.
        await dialog.getByTestId('end-confirm').click();
        await dialog.waitFor({ state: 'detached', ...WAIT });
        await p.locator('.kv-tcard--overdue').waitFor({ state: 'detached', ...WAIT });
      }
    } finally {
      await zoomed.close();
    }
  });
});
