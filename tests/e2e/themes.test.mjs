// The five themes on the real floor (tokens, the font each ships and loads alone), Arabic right to
// left, the settings screen's theme picker and its follow-system switch under an emulated system
// preference; screenshots of each at the desktop window's size and a phone's.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { artifacts, dictionary, launchBrowser, seedHall, setPrefs, startServe, VIEWPORTS, WAIT } from './harness.mjs';

const THEMES = [
  { name: 'clean', primary: '#3b82f6', font: null },
  { name: 'dark', primary: '#60a5fa', font: null },
  { name: 'soft', primary: '#f472b6', font: 'Nunito' },
  { name: 'bold', primary: '#fbbf24', font: 'Space Grotesk' },
  { name: 'glass', primary: '#818cf8', font: 'Outfit' },
];
const FONT_FILES = { Nunito: 'nunito-', 'Space Grotesk': 'space-grotesk-', Outfit: 'outfit-' };

const shot = (page, name, vp) => page.screenshot({ path: path.join(artifacts, `${name}-${vp.width}x${vp.height}.png`) });

/** Nothing on the page is wider than the window. */
async function assertNoSideways(page) {
  // The page and its own scrolling areas clip sideways overflow, so each is asked for its content's width.
  const wide = await page.evaluate(() =>
    Math.max(
      document.documentElement.scrollWidth - window.innerWidth,
      ...[...document.querySelectorAll('.kv-shell__body, .kv-page__scroll')].map((el) => el.scrollWidth - el.clientWidth),
    ),
  );
  assert.ok(wide <= 0, `the page scrolls sideways by ${wide} px`);
}

describe('themes, fonts and right to left', { timeout: 300_000 }, () => {
  let serve;
  let browser;
  let page;
  const d = dictionary('en');
  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    serve = await startServe();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.goto(serve.url);
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    await seedHall(page, serve.url);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual((await serve?.stop()) ?? [], [], serve?.log());
  });

  it('draws the floor in each theme with its tokens and only its own web font', async () => {
    for (const theme of THEMES) {
      const fresh = await browser.context.newPage();
      const fonts = [];
      fresh.on('request', (r) => r.url().endsWith('.woff2') && fonts.push(path.basename(new URL(r.url()).pathname)));
      // The preference is in place before the page's first line runs, as after a restart.
      await fresh.addInitScript((state) => {
        localStorage.setItem('kivora-billiard-ui', JSON.stringify({ state, version: 0 }));
      }, { theme: theme.name, followSystemTheme: false, locale: 'en' });
      await fresh.goto(serve.url);
      await fresh.locator('.kv-tcard[data-status=playing]').waitFor(WAIT);
      const seen = await fresh.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        primary: getComputedStyle(document.documentElement).getPropertyValue('--primary').trim(),
        info: getComputedStyle(document.documentElement).getPropertyValue('--info').trim(),
        family: getComputedStyle(document.body).fontFamily,
        links: [...document.querySelectorAll('link[data-kivora-font]')].length,
      }));
      assert.equal(seen.theme, theme.name);
      assert.equal(seen.primary, theme.primary);
      assert.equal(seen.info, '#3b82f6', 'reserved tables keep one blue in every theme');
      assert.equal(seen.links, theme.font ? 1 : 0);
      if (theme.font) {
        assert.ok(seen.family.replace(/"/g, "").startsWith(theme.font), seen.family);
        await fresh.waitForFunction(
          (f) => [...document.fonts].some((face) => face.family.replace(/"/g, '') === f && face.status === 'loaded'),
          theme.font,
          WAIT,
        );
        assert.ok(
          fonts.some((f) => f.startsWith(FONT_FILES[theme.font])),
          `${theme.font} comes from the built-in files (${fonts.join(', ')})`,
        );
      }
      // No other theme's font is fetched; every font comes from this origin.
      for (const [family, prefix] of Object.entries(FONT_FILES)) {
        if (family !== theme.font) assert.ok(!fonts.some((f) => f.startsWith(prefix)), `${family} loaded for ${theme.name}`);
      }
      for (const vp of VIEWPORTS) {
        await fresh.setViewportSize(vp);
        await assertNoSideways(fresh);
        await shot(fresh, `theme-${theme.name}-floor`, vp);
      }
      await fresh.close();
    }
  });

  it('switches to Arabic at once on every screen, right to left', async () => {
    await setPrefs(page, { theme: 'clean', followSystemTheme: false, locale: 'en' });
    await page.getByRole('button', { name: d['settings.title'], exact: true }).click();
    await page.locator('#settings-language').selectOption('ar');
    const ar = dictionary('ar');
    await page.getByRole('heading', { name: ar['settings.title'] }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'rtl');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ar');
    await page.getByRole('button', { name: ar['common.back'], exact: true }).click();
    await page.getByRole('heading', { name: ar['billiard.page.title'] }).waitFor(WAIT);
    await page.locator('.kv-tcard[data-status=playing]').waitFor(WAIT);
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await assertNoSideways(page);
      await shot(page, 'locale-ar-floor', vp);
    }
    await setPrefs(page, { locale: 'en' });
    await page.getByRole('heading', { name: d['billiard.page.title'] }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
  });

  it('picks a theme on the settings screen and follows the system while the switch is on', async () => {
    await page.setViewportSize(VIEWPORTS[0]);
    await page.emulateMedia({ colorScheme: 'light' });
    await setPrefs(page, { theme: 'clean', followSystemTheme: false, locale: 'en' });
    await page.getByRole('button', { name: d['settings.title'], exact: true }).click();
    await page.getByRole('heading', { name: d['settings.title'] }).waitFor(WAIT);
    const themeOf = () => page.evaluate(() => document.documentElement.dataset.theme);

    await page.getByRole('button', { name: 'Soft', exact: true }).click();
    assert.equal(await themeOf(), 'soft');
    assert.equal(await page.getByRole('button', { name: 'Soft', exact: true }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: 'Dark', exact: true }).click();
    assert.equal(await themeOf(), 'dark');
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      await assertNoSideways(page);
      await shot(page, 'settings', vp);
    }
    await page.setViewportSize(VIEWPORTS[0]);

    // The choice survives a restart of the page.
    await page.reload();
    await page.getByRole('heading', { name: d['settings.title'] }).waitFor(WAIT);
    assert.equal(await themeOf(), 'dark');

    // Switch on in a light system: clean, whatever was chosen; the picker is out of use.
    const follow = page.getByRole('switch', { name: d['app.followSystem'] });
    assert.equal(await follow.getAttribute('aria-checked'), 'false');
    await follow.click();
    assert.equal(await follow.getAttribute('aria-checked'), 'true');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'clean', null, WAIT);
    assert.equal(await page.getByRole('button', { name: 'Bold', exact: true }).isDisabled(), true);

    // The system turns dark while the page is open, then light again.
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'clean', null, WAIT);

    // Off again: the chosen theme returns.
    await follow.click();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, WAIT);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kivora-billiard-ui')));
    assert.deepEqual(stored, { state: { theme: 'dark', followSystemTheme: false, locale: 'en' }, version: 0 });
  });
});
