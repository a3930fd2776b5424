import type { ConnectionStatus, Transport } from './client';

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

/** The `serve` transport: one WebSocket, reopened with back-off when it drops. */
export class WebSocketTransport implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus, detail?: string) => void = () => {};
  private socket: WebSocket | null = null;
  private retryMs = 500;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(private readonly url: string) {}

  connect(): void {
    if (this.closed) return;
    this.onStatus('connecting');
    const ws = new WebSocket(this.url);
    this.socket = ws;
    ws.onopen = () => {
      this.retryMs = 500;
      this.onStatus('open');
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.onFrame(ev.data);
    };
    ws.onclose = () => {
      if (this.socket !== ws) return;
      this.socket = null;
      this.onStatus('closed');
      if (!this.closed) {
        this.retryTimer = setTimeout(() => this.connect(), this.retryMs);
        this.retryMs = Math.min(this.retryMs * 2, 5000);
      }
    };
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
    this.socket?.close();
    this.socket = null;
  }
}
