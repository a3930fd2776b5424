import { spawnCoreWorker } from './workerSpawn';
import { WorkerTransport } from './worker';

// The browser build (vite build --mode browser): the core runs in a worker of
// the page, and the page registers the service worker that keeps the shell
// available offline. Decided when the page is built, like the base path.
export const isBrowserBuild = import.meta.env.MODE === 'browser';

/** The worker transport in the browser build, else null. */
export function browserTransport(): WorkerTransport | null {
  return isBrowserBuild ? new WorkerTransport(spawnCoreWorker) : null;
}

/**
 * Registers "sw.js" under the base path once the page has loaded. Only the
 * browser build does: the desktop window and `serve` never register one.
 */
export function registerServiceWorker(base: string = import.meta.env.BASE_URL): void {
  if (!isBrowserBuild || typeof navigator === 'undefined' || !('serviceWorker' in navigator)) return;
  const register = () => {
    navigator.serviceWorker
      .register(`${base}sw.js`, { scope: base })
      .catch((e: unknown) => console.warn('[pwa] service worker registration failed:', e));
  };
  if (document.readyState === 'complete') register();
  else window.addEventListener('load', register, { once: true });
}
