// What an operator meets on a busy night, in a real browser at a phone's size
// and at a small laptop's: a table with a 120-character name, a note typed at
// the start, bad values in the tariff editor and the table settings. Nothing
// may be wider than the window, the start's note shows when play ends and both
// notes are kept, and every refusal shows its message beside the field while
// the database stays as it was (read with the sqlite3 shell).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { artifacts, dictionary, launchBrowser, startServe, WAIT } from './harness.mjs';

const LONG_NAME = `Snooker by the window ${'very long name '.repeat(7)}`.slice(0, 120);
const START_NOTE = 'prepaid 5000 in cash';
const END_NOTE = 'rest by card';

/** Starts serve with its throw-away folders under a root of this test's, so its database can be found. */
async function serveWithDatabase() {
  const rootDir = mkdtempSync(path.join(tmpdir(), 'kivora-night-'));
  const saved = process.env.TMPDIR;
  process.env.TMPDIR = rootDir;
  let serve;
  try {
    serve = await startServe();
  } finally {
    if (saved === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = saved;
  }
  const [run] = readdirSync(rootDir).filter((n) => n.startsWith('kivora-e2e-'));
  const db = path.join(rootDir, run, 'config', 'app.kivora.billiard', 'kivora.db');
  return {
    serve,
    /** Rows of a read-only query, as the store holds them now. */
    query(sql) {
      const out = execFileSync('sqlite3', ['-json', db, sql], { encoding: 'utf8' }).trim();
      return out === '' ? [] : JSON.parse(out);
    },
    async stop() {
      const reports = await serve.stop();
      rmSync(rootDir, { recursive: true, force: true });
      return reports;
    },
  };
}

/** Elements wider than the window, and whether the page itself scrolls sideways. */
async function overflow(page) {
  return page.evaluate(() => {
    const width = window.innerWidth;
    const wide = [];
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width > width + 0.5) wide.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${Math.round(r.width)}px`);
    }
    return { wide, scrolls: document.documentElement.scrollWidth > width };
  });
}

async function expectFits(page, where) {
  const o = await overflow(page);
  assert.deepEqual(o.wide, [], `nothing wider than the window (${where})`);
  assert.equal(o.scrolls, false, `the page does not scroll sideways (${where})`);
}

function fieldError(scope, inputSelector) {
  return scope.locator('.kv-field', { has: scope.page().locator(inputSelector) }).locator('.kv-field__error');
}

async function shot(page, size, step) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `busy-night-${size}-${step}.png`) });
}

async function busyNight(page, d, { query }, size) {
  // A table with a long name: the card keeps it to one line and names it whole on hover.
  await page.getByRole('button', { name: d['billiard.page.addTable'], exact: true }).click();
  const create = page.getByRole('dialog');
  await create.locator('#create-table-name').fill(LONG_NAME);
  await create.getByRole('button', { name: d['action.add'], exact: true }).click();
  await create.waitFor({ state: 'detached', ...WAIT });
  const card = page.locator('.kv-tcard', { hasText: LONG_NAME.slice(0, 20) });
  await card.waitFor(WAIT);
  assert.equal(await card.locator('.kv-tcard__name').getAttribute('title'), LONG_NAME);
  const [{ id: tableId }] = query('SELECT id FROM billiard_tables');

  // A tariff, then the bad values of the inline edit: each refused beside its field, nothing written.
  await page.getByRole('tab', { name: d['billiard.tabs.settings'] }).click();
  await page.getByRole('button', { name: d['billiard.tariff.addBtn'] }).click();
  const row = page.locator('.kv-tariff').first();
  await row.locator('.kv-tariff__price').waitFor(WAIT);
  assert.equal(await row.getByTestId('tariff-delete').getAttribute('aria-label'), d['billiard.tariff.delete']);
  const storedTariffs = () => query('SELECT name, duration_minutes, price, updated_at FROM billiard_tariffs');
  const tariffsBefore = storedTariffs();
  assert.equal(tariffsBefore.length, 1);
  await row.getByRole('button', { name: d['billiard.tariff.edit'] }).click();
  const editing = page.locator('.kv-tariff--editing');
  const cases = [
    { name: 'Evening', minutes: '-30', price: '-500', field: '[id$="-minutes"]', key: 'billiard.error.tariffMinutes' },
    { name: 'Evening', minutes: '30', price: '-500', field: '[id$="-price"]', key: 'billiard.error.tariffPrice' },
    { name: 'Evening', minutes: '30', price: '99999999999999999999', field: '[id$="-price"]', key: 'billiard.error.tariffPrice' },
    { name: 'Evening', minutes: '30', price: '', field: '[id$="-price"]', key: 'billiard.error.tariffPrice' },
    { name: '', minutes: '30', price: '700', field: '[id$="-name"]', key: 'billiard.error.tariffName' },
  ];
  for (const c of cases) {
    await editing.locator('[id$="-name"]').fill(c.name);
    await editing.locator('[id$="-minutes"]').fill(c.minutes);
    await editing.locator('[id$="-price"]').fill(c.price);
    await editing.getByRole('button', { name: d['action.save'] }).click();
    await fieldError(editing, c.field).filter({ hasText: d[c.key] }).waitFor(WAIT);
    assert.deepEqual(storedTariffs(), tariffsBefore, `nothing written for ${JSON.stringify(c)}`);
  }
  await expectFits(page, 'tariff editor with a refusal');
  await shot(page, size, 'tariff-refused');
  await editing.getByRole('button', { name: d['action.cancel'] }).click();
  await editing.waitFor({ state: 'detached', ...WAIT });

  // Table settings: a cleared name and a huge sort order are refused, the dialog stays, the row is kept.
  await page.getByRole('tab', { name: d['billiard.tabs.tables'] }).click();
  await card.getByRole('button', { name: d['billiard.tableCard.settings'] }).click();
  const settings = page.getByRole('dialog');
  await settings.locator('#ts-name').waitFor(WAIT);
  const storedTable = () => query('SELECT name, sort_order, status, updated_at FROM billiard_tables');
  const tableBefore = storedTable();
  for (const c of [
    { name: '   ', sort: '0', field: '#ts-name', key: 'billiard.error.tableName' },
    { name: LONG_NAME, sort: '99999999999999999999', field: '#ts-sort', key: 'billiard.error.sortOrder' },
  ]) {
    await settings.locator('#ts-name').fill(c.name);
    await settings.locator('#ts-sort').fill(c.sort);
    await settings.getByTestId('table-settings-save').click();
    await fieldError(settings, c.field).filter({ hasText: d[c.key] }).waitFor(WAIT);
    assert.deepEqual(storedTable(), tableBefore, `nothing written for ${JSON.stringify(c)}`);
  }
  assert.equal(await page.locator('.kv-toast', { hasText: d['billiard.toast.tableUpdated'] }).count(), 0, 'no "saved" for a refusal');
  await expectFits(page, 'table settings with a refusal');
  await shot(page, size, 'settings-refused');
  await settings.getByRole('button', { name: d['action.cancel'], exact: true }).click();
  await settings.waitFor({ state: 'detached', ...WAIT });

  // Play starts with a note.
  await card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).click();
  const start = page.getByRole('dialog');
  await start.locator('#start-note').fill(START_NOTE);
  await start.getByTestId('start-confirm').click();
  await start.waitFor({ state: 'detached', ...WAIT });
  await card.locator('.kv-timer').waitFor(WAIT);
  await expectFits(page, 'floor in play');
  await shot(page, size, 'floor');

  // The end dialog shows the start's note; a note typed there is kept after it.
  await card.getByRole('button', { name: d['billiard.tableCard.end'], exact: true }).click();
  const end = page.getByRole('dialog');
  const shown = end.getByTestId('end-start-note');
  await shown.waitFor(WAIT);
  assert.match(await shown.textContent(), new RegExp(START_NOTE));
  assert.match(await shown.textContent(), new RegExp(d['billiard.sessionEnd.startNote']));
  await end.locator('#end-note').fill(END_NOTE);
  await expectFits(page, 'end dialog');
  await shot(page, size, 'end-dialog');
  await end.getByTestId('end-confirm').click();
  await end.waitFor({ state: 'detached', ...WAIT });
  // Free again: the card offers Start (a phone leaves out its "Idle" line).
  await card.getByRole('button', { name: d['billiard.tableCard.start'], exact: true }).waitFor(WAIT);
  assert.equal(await card.getAttribute('data-status'), 'idle');
  assert.deepEqual(query('SELECT note FROM billiard_sessions'), [{ note: `${START_NOTE} \u2014 ${END_NOTE}` }]);

  // A table with play history is not deleted: the dialog says so and how to take it out of service.
  await card.getByRole('button', { name: d['billiard.tableCard.settings'] }).click();
  await settings.locator('#ts-name').waitFor(WAIT);
  await settings.getByRole('button', { name: d['billiard.tableSettings.delete'] }).click();
  await settings.getByRole('button', { name: d['billiard.tableSettings.deleteConfirm'] }).click();
  await settings.getByTestId('table-settings-refusal').filter({ hasText: d['billiard.error.tableHasHistory'] }).waitFor(WAIT);
  assert.deepEqual(query('SELECT id FROM billiard_tables'), [{ id: tableId }]);
  await expectFits(page, 'delete refused');
  await shot(page, size, 'delete-refused');
  await settings.getByRole('button', { name: d['action.cancel'], exact: true }).click();
  await settings.waitFor({ state: 'detached', ...WAIT });

  // History and analytics keep their figures in view with the long name.
  await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
  const historyRow = page.locator('.kv-table tbody tr').first();
  await historyRow.waitFor(WAIT);
  assert.equal(await historyRow.locator('.kv-table__name').getAttribute('title'), LONG_NAME);
  const amount = await historyRow.locator('.kv-table__amount').boundingBox();
  const viewport = page.viewportSize();
  assert.ok(amount && amount.x + amount.width <= viewport.width, 'the amount column is in view');
  await expectFits(page, 'history');
  await shot(page, size, 'history');
  await page.getByRole('tab', { name: d['billiard.tabs.analytics'] }).click();
  await page.locator('.kv-by-table__name').first().waitFor(WAIT);
  await expectFits(page, 'analytics');
  await shot(page, size, 'analytics');
}

describe('a busy night', { timeout: 300_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  for (const [width, height] of [
    [390, 844],
    [1024, 720],
  ]) {
    it(`at ${width} × ${height}`, async (t) => {
      const hall = await serveWithDatabase();
      t.after(async () => {
        assert.deepEqual(await hall.stop(), [], 'serve ran clean under the sanitizers');
      });
      const page = await browser.context.newPage();
      await page.setViewportSize({ width, height });
      const problems = [];
      page.on('pageerror', (e) => problems.push(e.message));
      try {
        const d = dictionary('en');
        await page.goto(hall.serve.url);
        await page.getByRole('heading', { name: dictionary('ru')['billiard.page.title'] }).waitFor(WAIT);
        await page.getByRole('button', { name: dictionary('ru')['settings.title'] }).click();
        await page.locator('#settings-language').selectOption('en');
        await page.getByRole('button', { name: d['common.back'] }).click();
        await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
        await expectFits(page, 'empty floor');
        await busyNight(page, d, hall, `${width}x${height}`);
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});
