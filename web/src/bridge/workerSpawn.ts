// Starts the browser build's core worker (wasm/worker.mjs). Only the browser
// build bundles the worker: other builds get a stand-in that answers null
// (see the vite config), so the desktop's built-in files carry no SQLite.
export function spawnCoreWorker(): Worker | null {
  return new Worker(new URL('../../../wasm/worker.mjs', import.meta.url), { type: 'module', name: 'kivora-core' });
}
