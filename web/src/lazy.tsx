import { h, type ComponentType, type FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';

/** A component whose code arrives on first use, or earlier through `preload`. */
export type LazyComponent<P> = FunctionComponent<P> & { preload(): Promise<unknown> };

const preloads: Array<() => Promise<unknown>> = [];

/**
 * The first screen's script stays small: code it does not need (dialogs, other tabs and screens) is
 * fetched apart. The component draws nothing until its code is there, then draws as if it had been
 * there all along; a failed fetch is tried again at the next use.
 */
export function lazyComponent<M, P>(load: () => Promise<M>, pick: (module: M) => ComponentType<P>): LazyComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<unknown> | null = null;
  const preload = () =>
    (pending ??= load().then(
      (m) => {
        loaded = pick(m);
      },
      (e: unknown) => {
        pending = null;
        throw e;
      },
    ));
  function Lazy(props: P) {
    const [, setReady] = useState(false);
    const drawn = loaded !== null;
    useEffect(() => {
      // Drawn empty: draw again once the code is there. It may have arrived
      // (through the early fetch) between that draw and this effect, when
      // waiting for it alone would leave the part empty until something else
      // draws it.
      if (!drawn) void preload().then(() => setReady(true), () => {});
    }, []);
    return loaded ? h(loaded as ComponentType<object>, props as object) : null;
  }
  Lazy.preload = preload;
  preloads.push(preload);
  return Lazy as LazyComponent<P>;
}

/** Fetches every split-off part once the first screen is drawn, so no dialog waits for its code. */
export function preloadLazyParts(): void {
  const run = () => {
    for (const p of preloads) void p().catch(() => {});
  };
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, o?: { timeout: number }) => void }).requestIdleCallback;
  if (idle) idle(run, { timeout: 2000 });
  else setTimeout(run, 200);
}
