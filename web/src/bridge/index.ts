import { createBridgeClient, type BridgeClient } from './client';
import { WebSocketTransport, bridgeUrl, takeServeToken } from './websocket';
import { desktopTransport } from './desktop';
import { browserTransport } from './browserBuild';
import { appStore, attachStores, normalizeApp, type EventSinks } from './stores';

export * from './types';
export { BridgeError, createBridgeClient } from './client';
export type { BridgeClient, ConnectionStatus, Transport } from './client';
export { Store, useStore } from './store';
export { isDesktopHost } from './desktop';
export { isBrowserBuild, registerServiceWorker } from './browserBuild';
export { appStore, floorStore, connectionStore, normalizeFloor, normalizeApp } from './stores';

let client: BridgeClient | null = null;

/** The client every screen uses; created once at start-up. */
export function bridge(): BridgeClient {
  if (!client) throw new Error('bridge not started');
  return client;
}

export interface StartOptions extends EventSinks {
  /** Called each time a connection opens, after the first app snapshot. */
  onOpen?(client: BridgeClient): void;
}

export function startBridge(options: StartOptions, given?: BridgeClient): BridgeClient {
  // Inside the desktop window the host's bridge is there before the page runs;
  // the browser build runs the core in a worker of its own; else `serve`.
  const c =
    given ??
    createBridgeClient(desktopTransport() ?? browserTransport() ?? new WebSocketTransport(bridgeUrl(takeServeToken())));
  client = c;
  attachStores(c, options);
  const hello = () => {
    c.call('app.hello')
      .then((snapshot) => {
        appStore.set(normalizeApp(snapshot));
        options.onOpen?.(c);
      })
      .catch((e) => console.warn('[bridge] app.hello failed:', e instanceof Error ? e.message : e));
  };
  c.onStatus((s) => {
    if (s === 'open') hello();
  });
  if (c.status === 'open') hello();
  return c;
}
