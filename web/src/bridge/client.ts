// The one client interface the UI talks to the core through. Transports
// (WebSocket for `serve`, later the desktop message handler and the browser
// worker) only move text frames; request ids, replies and events live here.

export type ConnectionStatus = 'connecting' | 'open' | 'closed';

export interface Transport {
  /** Starts (or restarts) the connection. */
  connect(): void;
  send(frame: string): void;
  close(): void;
  onFrame: (frame: string) => void;
  onStatus: (status: ConnectionStatus, detail?: StatusDetail) => void;
}

export type EventHandler = (event: string, data: unknown) => void;

/**
 * Why a connection is not open, when the transport knows: `no-token` means the page was opened
 * without the access token `serve` prints in its address, so no retry can succeed.
 */
export type StatusDetail = 'no-token';
export type StatusHandler = (status: ConnectionStatus, detail?: StatusDetail) => void;

export interface BridgeClient {
  /** Runs a core command; rejects with the core's one-line error text. */
  call<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  onEvent(handler: EventHandler): () => void;
  onStatus(handler: StatusHandler): () => void;
  readonly status: ConnectionStatus;
  /** What the transport said about the last status, if anything. */
  readonly statusDetail: StatusDetail | undefined;
  close(): void;
}

export class BridgeError extends Error {
  /** True when the core was never reached (no connection), not a refusal. */
  constructor(readonly command: string, message: string, readonly unreachable = false) {
    super(message);
    this.name = 'BridgeError';
  }
}

interface Pending {
  cmd: string;
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
}

export function createBridgeClient(transport: Transport): BridgeClient {
  let nextId = 1;
  let status: ConnectionStatus = 'connecting';
  const pending = new Map<number, Pending>();
  const eventHandlers = new Set<EventHandler>();
  let statusDetail: StatusDetail | undefined;
  const statusHandlers = new Set<StatusHandler>();

  transport.onFrame = (frame) => {
    let msg: unknown;
    try {
      msg = JSON.parse(frame);
    } catch {
      console.warn('[bridge] unreadable frame dropped');
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const m = msg as Record<string, unknown>;
    if (typeof m.event === 'string') {
      for (const h of [...eventHandlers]) {
        try {
          h(m.event, m.data);
        } catch (e) {
          console.warn('[bridge] event handler failed:', e);
        }
      }
      return;
    }
    if (typeof m.id === 'number') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok === true) p.resolve(m.result ?? null);
      else p.reject(new BridgeError(p.cmd, typeof m.error === 'string' ? m.error : `${p.cmd} failed`));
    }
  };

  transport.onStatus = (s, detail) => {
    status = s;
    statusDetail = detail;
    if (s !== 'open') {
      // Replies to requests in flight cannot arrive on a new connection.
      for (const [id, p] of pending) {
        pending.delete(id);
        p.reject(new BridgeError(p.cmd, 'connection to the application was lost', true));
      }
    }
    for (const h of [...statusHandlers]) h(s, detail);
  };

  transport.connect();

  return {
    get status() {
      return status;
    },
    get statusDetail() {
      return statusDetail;
    },
    call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      if (status !== 'open') {
        return Promise.reject(new BridgeError(cmd, 'not connected to the application', true));
      }
      const id = nextId++;
      return new Promise<T>((resolve, reject) => {
        pending.set(id, { cmd, resolve: resolve as (v: unknown) => void, reject });
        try {
          transport.send(JSON.stringify({ id, cmd, args }));
        } catch (e) {
          pending.delete(id);
          reject(new BridgeError(cmd, e instanceof Error ? e.message : String(e), true));
        }
      });
    },
    onEvent(handler) {
      eventHandlers.add(handler);
      return () => eventHandlers.delete(handler);
    },
    onStatus(handler) {
      statusHandlers.add(handler);
      return () => statusHandlers.delete(handler);
    },
    close() {
      transport.close();
    },
  };
}
