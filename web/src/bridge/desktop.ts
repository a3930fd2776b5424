import type { ConnectionStatus, Transport } from './client';

// The desktop window's transport. The host puts `window.__kivoraDesktop` into
// the page before any of the page's scripts run: `send` posts one request line
// to the host's message handler and resolves with the reply line; `listen`
// receives the core's event lines; `ready` tells the host what has been drawn.
export interface DesktopHost {
  send(line: string): Promise<unknown>;
  listen(onLine: (line: string) => void): void;
  ready(what: string): void;
  /** The system's save dialog for a file the page made (the window has no downloads). */
  saveFile?(name: string, text: string, title: string): Promise<{ saved: boolean; path?: string; error?: string }>;
}

function findHost(): DesktopHost | null {
  if (typeof window === 'undefined') return null;
  const h = (window as unknown as { __kivoraDesktop?: Partial<DesktopHost> }).__kivoraDesktop;
  return h && typeof h.send === 'function' && typeof h.listen === 'function' && typeof h.ready === 'function'
    ? (h as DesktopHost)
    : null;
}

// Decided once at start-up: the bridge is there before the page runs, or never.
const host = findHost();

/** The desktop window's save dialog, or null outside the window. */
export function desktopSaveFile(): DesktopHost['saveFile'] | null {
  return host && typeof host.saveFile === 'function' ? host.saveFile.bind(host) : null;
}

/** True when the UI runs inside the desktop program's window. */
export function isDesktopHost(): boolean {
  return host !== null;
}

/** The desktop transport when the page runs in the desktop window, else null. */
export function desktopTransport(given: DesktopHost | null = host): DesktopTransport | null {
  return given ? new DesktopTransport(given) : null;
}

function idOf(frame: string): unknown {
  try {
    return (JSON.parse(frame) as { id?: unknown }).id ?? null;
  } catch {
    return null;
  }
}

export class DesktopTransport implements Transport {
  onFrame: (frame: string) => void = () => {};
  onStatus: (status: ConnectionStatus, detail?: string) => void = () => {};
  private floorReported = false;

  constructor(private readonly host: DesktopHost) {}

  connect(): void {
    // The host is part of the page: there is nothing to wait for.
    this.host.listen((line) => this.receive(line));
    this.onStatus('open');
  }

  send(frame: string): void {
    this.host.send(frame).then(
      (reply) => {
        if (typeof reply === 'string') this.receive(reply);
      },
      (e: unknown) => {
        // The host could not take the request at all: answer it here, so the
        // caller is not left waiting.
        const error = e instanceof Error ? e.message : String(e);
        this.receive(JSON.stringify({ id: idOf(frame), ok: false, error }));
      },
    );
  }

  close(): void {
    /* the bridge lives as long as the page */
  }

  private receive(line: string): void {
    this.onFrame(line);
    if (!this.floorReported && line.startsWith('{"event":"floor"')) this.reportFloor(line);
  }

  // The first floor snapshot has been handed to the screens; once the next two
  // frames are out it is on screen, and the host hears that the floor is drawn.
  private reportFloor(line: string): void {
    try {
      const data = (JSON.parse(line) as { data?: unknown }).data;
      if (!data || typeof data !== 'object') return;
    } catch {
      return;
    }
    this.floorReported = true;
    const tell = () => this.host.ready('floor');
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => requestAnimationFrame(tell));
    else tell();
  }
}
