// Start time and memory of the desktop program against `serve` plus headless
// Chromium showing the same page, in the same run, on the same fresh
// signed-in profile.
//
//   cold start: from spawning the program(s) to the floor drawn (the first
//               floor snapshot handed to the screens and two frames out)
//   memory:     peak of the summed resident set (RSS) of every process of
//               the tree, sampled every 25 ms from the spawn until 2 s after
//               the floor is drawn; also the summed proportional set (PSS),
//               which counts pages shared between the processes once
//
// Run through bench/desktop_bench.sh (it provides the X display).
// KIVORA_BIN: the program (default build/release/host/kivora-billiard).
// KIVORA_BENCH_RUNS: runs of each (default 5); the median start and the
// largest peak are reported.
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const BIN = process.env.KIVORA_BIN ?? path.join(root, 'build/release/host/kivora-billiard');
const CHROMIUM = process.env.KIVORA_CHROMIUM ?? '/usr/bin/chromium';
const RUNS = Number(process.env.KIVORA_BENCH_RUNS ?? 5);
const SETTLE_MS = 2000;
const DEADLINE_MS = 60_000;
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function freshProfile() {
  const dir = mkdtempSync(path.join(tmpdir(), 'kivora-bench-'));
  const app = path.join(dir, 'config', 'app.kivora.billiard');
  mkdirSync(app, { recursive: true, mode: 0o700 });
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
  writeFileSync(path.join(app, 'kivora-billiard-auth'), JSON.stringify(auth), { mode: 0o600 });
  return {
    dir,
    env: {
      ...process.env,
      // The profile's account is made up: no built-in service to refuse it.
      KIVORA_CLOUD_AUTOSTART: '0',
      XDG_CONFIG_HOME: path.join(dir, 'config'),
      XDG_DATA_HOME: path.join(dir, 'data'),
      XDG_CACHE_HOME: path.join(dir, 'cache'),
    },
  };
}

// Every process whose ancestry reaches one of the roots.
function tree(roots) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parent.set(Number(name), ppid);
    } catch {
      /* gone meanwhile */
    }
  }
  const inTree = new Set(roots.filter((p) => parent.has(p)));
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parent)
      if (!inTree.has(pid) && inTree.has(ppid)) {
        inTree.add(pid);
        grew = true;
      }
  }
  return [...inTree];
}

function kb(file, key) {
  try {
    const m = readFileSync(file, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// Samples the trees of the given roots until stopped; keeps the peaks.
function sampler(rootsFn) {
  const peak = { rssKb: 0, pssKb: 0, processes: 0 };
  const timer = setInterval(() => {
    const pids = tree(rootsFn());
    let rss = 0;
    let pss = 0;
    for (const pid of pids) {
      rss += kb(`/proc/${pid}/status`, 'VmRSS');
      pss += kb(`/proc/${pid}/smaps_rollup`, 'Pss');
    }
    if (rss > peak.rssKb) peak.rssKb = rss;
    if (pss > peak.pssKb) peak.pssKb = pss;
    if (pids.length > peak.processes) peak.processes = pids.length;
  }, 25);
  return {
    stop() {
      clearInterval(timer);
      return peak;
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, SETTLE_MS));

function waitForLine(child, pattern, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what}: nothing after ${DEADLINE_MS} ms`)), DEADLINE_MS);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what}: exited with ${code}`));
    });
  });
}

function ended(child) {
  return child.exitCode !== null ? Promise.resolve(child.exitCode) : new Promise((r) => child.on('exit', (c) => r(c)));
}

async function desktopRun() {
  const profile = freshProfile();
  const t0 = performance.now();
  const child = spawn(BIN, [], { env: profile.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const s = sampler(() => [child.pid]);
  try {
    await waitForLine(child, /\[desktop\] floor drawn in (\d+) ms/, 'desktop');
    const startMs = performance.now() - t0;
    await settle();
    const peak = s.stop();
    child.kill('SIGTERM');
    const code = await ended(child);
    if (code !== 0) throw new Error(`desktop exited with ${code} after SIGTERM`);
    return { startMs, ...peak };
  } finally {
    s.stop();
    child.kill('SIGKILL');
    rmSync(profile.dir, { recursive: true, force: true });
  }
}

// The same readiness rule as the desktop window: the first floor snapshot
// with data has reached the page, then two frames.
const FLOOR_WATCH = `(() => {
  const Native = window.WebSocket;
  let told = false;
  window.WebSocket = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener('message', (ev) => {
        if (told || typeof ev.data !== 'string' || !ev.data.startsWith('{"event":"floor"')) return;
        try { if (!JSON.parse(ev.data).data) return; } catch { return; }
        told = true;
        requestAnimationFrame(() => requestAnimationFrame(() => window.kivoraFloorDrawn()));
      });
    }
  };
})();`;

async function browserRun() {
  const profile = freshProfile();
  const userDataDir = path.join(profile.dir, 'chromium');
  const t0 = performance.now();
  const serve = spawn(BIN, ['serve', '--port', '0'], { env: profile.env, stdio: ['ignore', 'pipe', 'ignore'] });
  // Chromium is started by this process; its tree is every chromium child of it.
  const chromiumRoots = () =>
    tree([process.pid]).filter((pid) => pid !== process.pid && pid !== serve.pid && !tree([serve.pid]).includes(pid));
  const s = sampler(() => [serve.pid, ...chromiumRoots()]);
  let context;
  try {
    const [url] = await waitForLine(serve, /http:\/\/127\.0\.0\.1:\d+\/\?token=\S+/, 'serve');
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_FLAGS,
      viewport: { width: 1024, height: 720 },
    });
    let drawn;
    const floor = new Promise((r) => (drawn = r));
    await context.exposeBinding('kivoraFloorDrawn', () => drawn(performance.now()));
    await context.addInitScript(FLOOR_WATCH);
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(url);
    const at = await Promise.race([
      floor,
      new Promise((_, rej) => setTimeout(() => rej(new Error('browser: floor not drawn')), DEADLINE_MS)),
    ]);
    const startMs = at - t0;
    await settle();
    const peak = s.stop();
    return { startMs, ...peak };
  } finally {
    s.stop();
    await context?.close().catch(() => {});
    serve.kill('SIGTERM');
    await ended(serve);
    rmSync(profile.dir, { recursive: true, force: true });
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (k) => (k / 1024).toFixed(1);

const results = { desktop: [], browser: [] };
for (let i = 0; i < RUNS; i++) {
  // Alternate, so neither side always runs on a warmer machine.
  const order = i % 2 === 0 ? ['desktop', 'browser'] : ['browser', 'desktop'];
  for (const which of order) {
    const r = which === 'desktop' ? await desktopRun() : await browserRun();
    results[which].push(r);
    console.log(
      `run ${i + 1} ${which.padEnd(7)} start ${r.startMs.toFixed(0).padStart(5)} ms  ` +
        `peak RSS ${mb(r.rssKb).padStart(6)} MB  peak PSS ${mb(r.pssKb).padStart(6)} MB  processes ${r.processes}`,
    );
  }
}

const sum = (which) => ({
  startMs: median(results[which].map((r) => r.startMs)),
  rssKb: Math.max(...results[which].map((r) => r.rssKb)),
  pssKb: Math.max(...results[which].map((r) => r.pssKb)),
});
const d = sum('desktop');
const b = sum('browser');
const verdict = (ratio, target) => `${ratio.toFixed(2)}x (target <= ${target}x: ${ratio <= target ? 'met' : 'NOT met'})`;
console.log('');
console.log(`desktop window        : start ${d.startMs.toFixed(0)} ms, peak RSS ${mb(d.rssKb)} MB, peak PSS ${mb(d.pssKb)} MB`);
console.log(`serve + headless Chromium: start ${b.startMs.toFixed(0)} ms, peak RSS ${mb(b.rssKb)} MB, peak PSS ${mb(b.pssKb)} MB`);
console.log(`start  desktop / browser pair: ${verdict(d.startMs / b.startMs, 1.0)}`);
console.log(`memory desktop / browser pair (RSS): ${verdict(d.rssKb / b.rssKb, 0.7)}`);
console.log(`memory desktop / browser pair (PSS): ${verdict(d.pssKb / b.pssKb, 0.7)}`);
