import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';
import { brotliCompressSync, constants as zlib } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

// Prints the size of the JavaScript the build wrote and fails the build when
// what a first visit loads is over the budget: the entry, every chunk it
// imports statically, and the largest dictionary (a first start fetches its
// own language only; uncompressed). Code the first screen does not need is
// split off (src/lazy.tsx) and counts apart.
function bundleSizeReport(budgetKb: number): Plugin {
  return {
    name: 'kivora-bundle-size',
    apply: 'build',
    generateBundle(_options, bundle) {
      let total = 0;
      let css = 0;
      let defaultLocale = 0;
      const lines: string[] = [];
      const chunks = new Map<string, { size: number; imports: string[] }>();
      const entries: string[] = [];
      for (const file of Object.values(bundle)) {
        if (file.type === 'chunk') {
          const size = Buffer.byteLength(file.code, 'utf8');
          total += size;
          chunks.set(file.fileName, { size, imports: file.imports });
          if (file.isEntry) entries.push(file.fileName);
          if (/^[a-z]{2}(_[A-Z]{2})?$/.test(file.name ?? '')) defaultLocale = Math.max(defaultLocale, size);
          lines.push(`  ${file.fileName}  ${(size / 1024).toFixed(1)} KB${file.isEntry ? ' (entry)' : ''}`);
        } else if (file.fileName.endsWith('.css')) {
          css += typeof file.source === 'string' ? Buffer.byteLength(file.source) : file.source.byteLength;
        }
      }
      // The entry with what it imports statically: all of it loads before the first frame.
      const first = new Set<string>();
      const visit = (name: string) => {
        if (first.has(name) || !chunks.has(name)) return;
        first.add(name);
        for (const i of chunks.get(name)!.imports) visit(i);
      };
      for (const e of entries) visit(e);
      let entry = 0;
      for (const name of first) entry += chunks.get(name)!.size;
      const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
      const within = entry + defaultLocale <= budgetKb * 1024;
      console.log(
        `\n[bundle] JavaScript: entry ${kb(entry)}, first start (entry + largest dictionary) ` +
          `${kb(entry + defaultLocale)}, all chunks ${kb(total)}, CSS ${kb(css)} ` +
          `(${within ? 'within' : 'OVER'} the ${budgetKb} KB budget, uncompressed)\n${lines.join('\n')}`,
      );
      if (!within)
        this.error(
          `the first start loads ${kb(entry + defaultLocale)} of JavaScript, over the ${budgetKb} KB budget: ` +
            'load what the first screen does not need on demand (src/lazy.tsx)',
        );
    },
  };
}

// Builds other than the browser build get a stand-in for the worker spawner,
// so their files carry neither the core's WebAssembly nor SQLite.
function browserOnlyWorker(browser: boolean): Plugin {
  return {
    name: 'kivora-browser-only-worker',
    enforce: 'pre',
    load(id) {
      if (!browser && id.replace(/\\/g, '/').endsWith('/src/bridge/workerSpawn.ts'))
        return 'export function spawnCoreWorker() { return null; }';
      return null;
    },
  };
}

// The browser build's size: the core's WebAssembly and all JavaScript written
// (page and worker), raw and after Brotli. The core's module must stay under
// its budget after Brotli, or the build fails.
function browserSizeReport(wasmBudgetBytes: number): Plugin {
  const brotli = (data: Uint8Array | string) =>
    brotliCompressSync(data, { params: { [zlib.BROTLI_PARAM_QUALITY]: 11 } }).byteLength;
  const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
  return {
    name: 'kivora-browser-size',
    apply: 'build',
    generateBundle(_options, bundle) {
      const sum = { coreWasm: [0, 0], sqliteWasm: [0, 0], js: [0, 0] };
      for (const file of Object.values(bundle)) {
        const data = file.type === 'chunk' ? file.code : file.source;
        const raw = typeof data === 'string' ? Buffer.byteLength(data) : data.byteLength;
        const key = file.fileName.endsWith('.wasm')
          ? file.fileName.includes('kivora_worker_core')
            ? 'coreWasm'
            : 'sqliteWasm'
          : /\.m?js$/.test(file.fileName)
            ? 'js'
            : null;
        if (!key) continue;
        sum[key][0] += raw;
        sum[key][1] += brotli(data);
      }
      const line = (name: string, [raw, br]: number[]) => `  ${name}: ${kb(raw)} raw, ${kb(br)} Brotli`;
      console.log(
        `\n[browser] sizes of the browser build\n${line('core WebAssembly', sum.coreWasm)}\n` +
          `${line('SQLite WebAssembly', sum.sqliteWasm)}\n${line('JavaScript (page and worker)', sum.js)}`,
      );
      if (sum.coreWasm[0] === 0) this.error('the browser build holds no core WebAssembly module');
      if (sum.coreWasm[1] > wasmBudgetBytes)
        this.error(`the core WebAssembly module is ${kb(sum.coreWasm[1])} after Brotli, over ${kb(wasmBudgetBytes)}`);
    },
  };
}

const serveTarget = process.env.KIVORA_SERVE;
const here = path.dirname(fileURLToPath(import.meta.url));
// Where scripts/wasm.sh writes the core module for the worker.
const coreDir = path.resolve(here, process.env.KIVORA_WASM_DIR ?? '../build/wasm/wasm');

export default defineConfig(({ mode }) => {
  const browser = mode === 'browser';
  return {
    // The browser build lives under /billiard/; the desktop host serves at the root.
    base: browser ? '/billiard/' : (process.env.KIVORA_BASE ?? '/'),
    plugins: [
      preact(),
      browserOnlyWorker(browser),
      bundleSizeReport(150),
      ...(browser ? [browserSizeReport(1.5 * 1024 * 1024)] : []),
    ],
    resolve: {
      alias: [
        { find: /^kivora-core\/(.*)$/, replacement: `${coreDir}/$1` },
        // The worker entry sits outside this folder; it gets the engine alone
        // (the package's entry also bundles a second worker it does not use).
        { find: /^@sqlite\.org\/sqlite-wasm$/, replacement: path.resolve(here, 'node_modules/@sqlite.org/sqlite-wasm/sqlite-wasm/jswasm/sqlite3-bundler-friendly.mjs') },
      ],
    },
    optimizeDeps: { exclude: ['@sqlite.org/sqlite-wasm'] },
    worker: { format: 'es' },
    build: {
      outDir: browser ? 'dist-browser' : 'dist',
      assetsDir: 'assets',
      emptyOutDir: true,
      target: 'es2022',
      reportCompressedSize: false,
    },
    server: {
      // The dictionaries live beside the core, outside this folder.
      fs: { allow: ['..'] },
      proxy: serveTarget ? { '/bridge': { target: serveTarget, ws: true, changeOrigin: true } } : undefined,
    },
  };
});
