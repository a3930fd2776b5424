// Starts `kivora-billiard serve` with a throw-away configuration directory and
// drives Debian's Chromium against it through playwright-core.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');

export const artifacts = path.join(root, 'tests', 'artifacts');

/** How long a test waits for the page to show what it expects. */
export const WAIT = { timeout: 20_000 };

/** The dictionary of one locale, so the tests expect the texts the UI should show. */
export function dictionary(locale) {
  return JSON.parse(readFileSync(path.join(root, 'i18n', 'locales', `${locale}.json`), 'utf8'));
}

/** Fills {name} placeholders the way the UI does. */
export function fill(text, values) {
  let out = text;
  for (const [k, v] of Object.entries(values)) out = out.replace(`{${k}}`, () => String(v));
  return out;
}

/**
 * The money form the core writes, for a whole amount or one with cents: how each language groups
 * digits and where it puts the symbol (tenge unless `currency` says otherwise).
 */
const MONEY_STYLES = {
  ru: ['\u00a0', ',', false], en: [',', '.', true], kk: ['\u00a0', ',', false], uz: ['\u00a0', ',', false],
  tr: ['.', ',', true], es: ['.', ',', false], pt_BR: ['.', ',', true], de: ['.', ',', false],
  fr: ['\u202f', ',', false], ar: [',', '.', false], zh: [',', '.', true], ja: [',', '.', true], ko: [',', '.', true],
};
const SYMBOLS = { KZT: '₸', EUR: '€', USD: '$' };
export function money(amount, locale = 'ru', currency = 'KZT') {
  const [group, decimal, first] = MONEY_STYLES[locale] ?? MONEY_STYLES.en;
  const cents = Math.round(Math.abs(amount) * 100);
  const whole = String(Math.floor(cents / 100)).replace(/\B(?=(\d{3})+(?!\d))/g, group);
  const number = cents % 100 === 0 ? whole : `${whole}${decimal}${String(cents % 100).padStart(2, '0')}`;
  const symbol = SYMBOLS[currency] ?? currency;
  const sign = amount < 0 && cents !== 0 ? '-' : '';
  if (!first) return `${sign}${number}\u00a0${symbol}`;
  return `${sign}${symbol}${locale === 'pt_BR' ? '\u00a0' : ''}${number}`;
}

/** A signed-in device: the stored account record serve reads at start-up. */
export function seedConfig(dir) {
  const appDir = path.join(dir, 'app.kivora.billiard');
  mkdirSync(appDir, { recursive: true, mode: 0o700 });
  const auth = {
    state: {
      refreshToken: 'r',
      user: { email: 'op@hall.test' },
      business: { id: 'biz-1', name: 'Hall', currency: 'KZT' },
      role: 'owner',
      permissions: [],
      deviceId: randomUUID(),
    },
    version: 0,
  };
  writeFileSync(path.join(appDir, 'kivora-billiard-auth'), JSON.stringify(auth), { mode: 0o600 });
}

/**
 * Starts serve. Options: `signedIn` (default true) seeds a stored account; `server` writes the
 * "kivora-billiard-server" key so the core talks to that service base URL; `args` adds
 * options such as "--web DIR".
 */
export async function startServe({ signedIn = true, server, args = [] } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kivora-e2e-'));
  const config = path.join(dir, 'config');
  if (signedIn) seedConfig(config);
  if (server) {
    const appDir = path.join(config, 'app.kivora.billiard');
    mkdirSync(appDir, { recursive: true, mode: 0o700 });
    writeFileSync(path.join(appDir, 'kivora-billiard-server'), server, { mode: 0o600 });
  }
  const bin = process.env.KIVORA_BIN ?? path.join(root, 'build/asan/host/kivora-billiard');
  const child = spawn(bin, ['serve', '--port', '0', ...args], {
    // The tests bring their own service (or none): serve starts no built-in one.
    env: { ...process.env, KIVORA_CLOUD_AUTOSTART: '0', XDG_CONFIG_HOME: config, XDG_DATA_HOME: path.join(dir, 'data') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (d) => (log += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`serve printed no address in 30 s\n${log}`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?token=\S+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`serve exited with ${code}\n${log}`));
    });
  });
  return {
    url,
    /** The database serve opened (migrated before it printed its address). */
    database: path.join(config, 'app.kivora.billiard', 'kivora.db'),
    log: () => log,
    /** Stops serve; answers the sanitizer reports it printed, if any. */
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
      return log.split('\n').filter((l) => /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l));
    },
  };
}

/**
 * Starts Chromium. `ignoreHTTPSErrors` takes a self-signed certificate (serve's own over TLS); a
 * test that sets it checks the certificate's fingerprint itself.
 */
export async function launchBrowser({ locale = 'ru-RU', ignoreHTTPSErrors = false, timezoneId } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'kivora-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KIVORA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    // The browser's language: a first start opens in it (the tests' halls are Russian-speaking).
    locale,
    ignoreHTTPSErrors,
    // The machine's zone as the page sees it (the host's unless given).
    ...(timezoneId ? { timezoneId } : {}),
    viewport: { width: 1280, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Starts kivora-cloud on a free loopback port with a throw-away data folder (KIVORA_CLOUD picks
 * the binary). `args` adds options such as "--require-verification"; `log()` is what it printed.
 * `dataDir` shares a data folder with another instance (kept by stop()).
 */
export async function startCloud({ args = [], dataDir } = {}) {
  const cloud = restartableCloud({ args, dataDir });
  await cloud.start();
  return cloud;
}

/**
 * One bridge command sent from inside `page` over a connection of its own to
 * serve (`serveUrl` carries the run's token); answers the reply's result, or
 * throws its error text.
 */
export async function callCore(page, serveUrl, cmd, args = {}) {
  const url = new URL(serveUrl);
  const ws = `ws://${url.host}/bridge?token=${encodeURIComponent(url.searchParams.get('token'))}`;
  const reply = await page.evaluate(
    ([wsUrl, request]) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(wsUrl);
        socket.onerror = () => reject(new Error('bridge connection failed'));
        // The connection speaks the page's language, so the texts it is answered are the page's.
        const locale = JSON.parse(localStorage.getItem('kivora-billiard-ui') ?? '{}').state?.locale;
        socket.onopen = () => {
          if (typeof locale === 'string') socket.send(JSON.stringify({ id: 'e2e-locale', cmd: 'app.setLocale', args: { locale } }));
          socket.send(JSON.stringify(request));
        };
        socket.onmessage = (m) => {
          const line = JSON.parse(m.data);
          if (line.id !== request.id) return;
          socket.close();
          resolve(line);
        };
      }),
    [ws, { id: 'e2e', cmd, args }],
  );
  if (!reply.ok) throw new Error(reply.error);
  return reply.result;
}

/** The two window sizes every screen is checked at: the desktop window and a phone. */
export const VIEWPORTS = [
  { width: 1024, height: 720 },
  { width: 390, height: 844 },
];

/**
 * Fills the hall through the core while `page` shows the floor: tables by name, one tariff
 * (60 min at 1000), and play started on the first table. Answers the tables' ids by name.
 */
export async function seedHall(page, serveUrl, names = ['Table 1', 'Table 2', 'Table 3']) {
  for (const name of names) await callCore(page, serveUrl, 'floor.createTable', { name, type: 'pool' });
  await callCore(page, serveUrl, 'floor.upsertTariff', { tariff: { name: '1 h', durationMinutes: 60, price: 1000 } });
  await page.locator('.kv-tcard', { hasText: names[names.length - 1] }).waitFor({ timeout: 20_000 });
  const snapshot = await callCore(page, serveUrl, 'floor.snapshot');
  const ids = Object.fromEntries(snapshot.tables.map((t) => [t.name, t.id]));
  const tariffId = snapshot.tariffs[0]?.id ?? null;
  await callCore(page, serveUrl, 'floor.startSession', { tableId: ids[names[0]], tariffId, isUnlimited: false });
  await page.locator('.kv-tcard[data-status=playing]').waitFor({ timeout: 20_000 });
  return ids;
}

/** Stores the page's preferences (theme, follow-system, locale) and reloads it. */
export async function setPrefs(page, state) {
  await page.evaluate((s) => {
    const key = 'kivora-billiard-ui';
    const old = JSON.parse(localStorage.getItem(key) ?? '{}').state ?? {};
    localStorage.setItem(key, JSON.stringify({ state: { ...old, ...s }, version: 0 }));
  }, state);
  await page.reload();
}

/**
 * kivora-cloud that can be stopped and started again on the same address and data folder, for
 * tests of what a device does while the service is away. `start()` runs it (on a free port the
 * first time), `halt()` stops it keeping its data, `stop()` stops it and removes the data.
 */
export function restartableCloud({ args = [], dataDir } = {}) {
  const dir = dataDir ? null : mkdtempSync(path.join(tmpdir(), 'kivora-cloud-'));
  const data = dataDir ?? path.join(dir, 'data');
  const bin = process.env.KIVORA_CLOUD ?? path.join(root, 'build/asan/server/kivora-cloud');
  let child = null;
  let address = null;
  let log = '';
  const cloud = {
    get address() {
      return address;
    },
    /** The service's data folder. */
    dataDir: data,
    get api() {
      return `http://${address}/api/v1`;
    },
    log: () => log,
    async start() {
      child = spawn(bin, ['--listen', address ?? '127.0.0.1:0', '--data', data, ...args], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      const mine = child;
      mine.stderr.on('data', (d) => (log += d));
      const mark = log.length;
      address = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`kivora-cloud printed no address in 30 s\n${log}`)), 30_000);
        mine.stdout.on('data', (d) => {
          log += d;
          const m = log.slice(mark).match(/listening on (127\.0\.0\.1:\d+)/);
          if (m) {
            clearTimeout(timer);
            resolve(m[1]);
          }
        });
        mine.on('exit', (code) => {
          clearTimeout(timer);
          reject(new Error(`kivora-cloud exited with ${code}\n${log}`));
        });
      });
    },
    async halt() {
      if (child && child.exitCode === null && child.signalCode === null) {
        const exited = once(child, 'exit');
        child.kill('SIGTERM');
        await exited;
      }
      child = null;
    },
    async stop() {
      await cloud.halt();
      if (dir) rmSync(dir, { recursive: true, force: true });
      return log.split('\n').filter((l) => /ERROR: (Address|Leak)Sanitizer|runtime error:/.test(l));
    },
  };
  return cloud;
}
