import type { ConnectionStatus, StatusDetail, Transport } from './client';

// `serve` hands the page a per-run token in its address (?token=...). It is
// kept for this tab only and taken out of the address bar, so it does not end
// up in history, bookmarks or screenshots.
const TOKEN_KEY = 'kivora-billiard-bridge-token';
export const BRIDGE_PATH = 'bridge';

export function takeServeToken(loc: Location = window.location): string | null {
  const params = new URLSearchParams(loc.search);
  const fromUrl = params.get('token');
  if (fromUrl) {
    try {
      sessionStorage.setItem(TOKEN_KEY, fromUrl);
    } catch {
      /* storage may be unavailable; the token still works for this load */
    }
    params.delete('token');
    const rest = params.toString();
    window.history.replaceState(window.history.state, '', loc.pathname + (rest ? `?${rest}` : '') + loc.hash);
    return fromUrl;
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function bridgeUrl(token: string | null, loc: Location = window.location, base = import.meta.env.BASE_URL): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = token ? `?token=${encodeURIComponent(token)}` : '';
  return `${scheme}//${loc.host}${base}${BRIDGE_PATH}${q}`;
}

/** First retry delay after a drop, and the longest wait between retries. */
export const RETRY_FIRST_MS = 500;
export const RETRY_MAX_MS = 8000;

/**
 * The `serve` transport: one WebSocket, reopened with back-off when it drops (the wait doubles up
 * to RETRY_MAX_MS, with a little spread so many tablets do not all knock at once, and starts over
 * once a connection opens).
 */
export class WebSocketTransport implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus, detail?: StatusDetail) => void = () => {};
  private socket: WebSocket | null = null;
  private retryMs = RETRY_FIRST_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;
  private readonly hasToken: boolean;

  constructor(private readonly url: string) {
    let token: string | null = null;
    try {
      token = new URL(url).searchParams.get('token');
    } catch {
      /* a malformed address fails at connect like any other */
    }
    this.hasToken = !!token;
    // The network coming back is worth a try at once rather than at the end of the wait.
    if (typeof window !== 'undefined') window.addEventListener('online', () => this.retryNow());
  }

  connect(): void {
    if (this.closed) return;
    this.retryTimer = null;
    this.onStatus('connecting');
    let ws: WebSocket;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.dropped();
      return;
    }
    this.socket = ws;
    ws.onopen = () => {
      this.retryMs = RETRY_FIRST_MS;
      this.onStatus('open');
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.onFrame(ev.data);
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.dropped();
    };
  }

  /** Tells the client at once and schedules the next attempt. */
  private dropped(): void {
    this.onStatus('closed', this.hasToken ? undefined : 'no-token');
    if (this.closed) return;
    const wait = Math.round(this.retryMs * (0.85 + Math.random() * 0.3));
    this.retryTimer = setTimeout(() => this.connect(), wait);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
  }

  /** Tries again now instead of waiting out the back-off (the network came back, the window was shown). */
  retryNow(): void {
    if (this.closed || this.socket || !this.retryTimer) return;
    clearTimeout(this.retryTimer);
    this.connect();
  }

  send(frame: string): void {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) {
      throw new Error('not connected to the application');
    }
    this.socket.send(frame);
  }

  close(): void {
    this.closed = true;
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.socket?.close();
    this.socket = null;
  }
}
