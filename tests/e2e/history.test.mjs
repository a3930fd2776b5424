// The whole history in a real browser over serve: 250 ended sessions are
// counted from the first page on, "Show more" reaches the first of them, a
// from-date after the to-date is refused under the field, and "Export CSV"
// downloads every session of the filter in the language's columns with a
// formula-like note defused.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dictionary, fill, launchBrowser, startServe } from './harness.mjs';

const WAIT = { timeout: 20_000 };

function seed(database) {
  const iso = (ms) => new Date(ms).toISOString();
  const first = Date.parse('2026-01-01T10:00:00.000Z');
  const rows = [`INSERT INTO billiard_tables (id, business_id, name, created_at, updated_at) VALUES ('t-h', 'biz-1', 'Pool 1', '${iso(first)}', '${iso(first)}');`];
  for (let i = 0; i < 250; i++) {
    const at = first + i * 3_600_000;
    const note = i === 7 ? `'=HYPERLINK("http://x.example","pay")'` : 'NULL';
    rows.push(
      `INSERT INTO billiard_sessions (id, business_id, table_id, started_at, ended_at, duration_minutes, rate_per_hour, amount, payment_method, note, created_at, updated_at) ` +
        `VALUES ('s-${String(i).padStart(4, '0')}', 'biz-1', 't-h', '${iso(at)}', '${iso(at + 1_800_000)}', 30, 0, 1500.5, 'cash', ${note}, '${iso(at)}', '${iso(at)}');`,
    );
  }
  execFileSync('sqlite3', [database], { input: `BEGIN;\n${rows.join('\n')}\nCOMMIT;\n` });
}

/** RFC 4180 records of a CSV text. */
function records(text, sep) {
  const out = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') (field += '"'), i++;
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === sep) row.push(field), (field = '');
    else if (c === '\n') row.push(field), out.push(row), (row = []), (field = '');
    else field += c;
  }
  row.push(field);
  out.push(row);
  return out;
}

describe('the whole history', { timeout: 120_000 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  it('pages through 250 sessions and exports them all', async (t) => {
    const serve = await startServe();
    t.after(async () => {
      assert.deepEqual(await serve.stop(), [], 'serve ran clean under the sanitizers');
    });
    seed(serve.database);
    const d = dictionary('ru');
    const page = await browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    try {
      await page.goto(serve.url);
      await page.getByRole('tab', { name: d['billiard.tabs.history'] }).click();
      const count = page.getByTestId('history-count');
      await count.waitFor(WAIT);
      assert.equal(await count.textContent(), fill(d['billiard.session.history.sessions'], { count: 250 }));
      const rows = page.locator('.kv-history .kv-table tbody tr');
      assert.equal(await rows.count(), 100);
      for (const shown of [200, 250]) {
        await page.getByRole('button', { name: d['billiard.history.showMore'] }).click();
        await page.waitForFunction((n) => document.querySelectorAll('.kv-history .kv-table tbody tr').length === n, shown, WAIT);
      }
      assert.equal(await page.getByRole('button', { name: d['billiard.history.showMore'] }).count(), 0);

      // The export holds every session, in Russian columns (";" and a decimal comma).
      const [download] = await Promise.all([
        page.waitForEvent('download', WAIT),
        page.getByRole('button', { name: d['billiard.history.exportCsv'] }).click(),
      ]);
      assert.match(download.suggestedFilename(), /^billiard-history-\d{4}-\d{2}-\d{2}\.csv$/);
      const text = readFileSync(await download.path(), 'utf8');
      assert.ok(text.startsWith('\ufeff'));
      const table = records(text.slice(1), ';');
      assert.equal(table.length, 251);
      assert.deepEqual(table[0], [
        d['billiard.session.history.col.date'],
        d['billiard.session.history.col.table'],
        d['billiard.history.csv.durationMinutes'],
        d['billiard.session.history.col.amount'],
        d['billiard.session.history.col.payment'],
        d['billiard.session.history.col.note'],
      ]);
      // Newest first, as ISO 8601 with the hall's offset (the device's zone here).
      assert.match(table[1][0], /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{2}:\d{2}$/);
      assert.equal(Date.parse(table[1][0]), Date.parse('2026-01-11T19:00:00Z'));
      assert.equal(table[1][3], '1500,5');
      assert.deepEqual(table.slice(1).map((r) => r[5]).filter(Boolean), [`'=HYPERLINK("http://x.example","pay")`]);

      // A from-date after the to-date is refused under the field; a filter that matches nothing says so.
      const dates = page.locator('.kv-history__date');
      await dates.nth(0).fill('2026-01-05');
      await dates.nth(1).fill('2026-01-02');
      await page.getByRole('alert').filter({ hasText: d['billiard.history.fromAfterTo'] }).waitFor(WAIT);
      assert.equal(await dates.nth(1).getAttribute('aria-invalid'), 'true');
      assert.ok(await page.getByRole('button', { name: d['billiard.history.exportCsv'] }).isDisabled());
      await dates.nth(0).fill('2027-01-01');
      await dates.nth(1).fill('2027-01-02');
      await page.getByText(d['billiard.history.noMatch']).waitFor(WAIT);
      assert.equal(await count.textContent(), fill(d['billiard.session.history.sessions'], { count: 0 }));
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
