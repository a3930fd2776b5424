import { useEffect, useState } from 'preact/hooks';

/** A value with subscribers; the UI's long-lived state lives in a few of these. */
export class Store<T> {
  private listeners = new Set<(value: T) => void>();
  constructor(private value: T) {}

  get(): T {
    return this.value;
  }

  set(value: T): void {
    if (Object.is(value, this.value)) return;
    this.value = value;
    for (const l of [...this.listeners]) l(value);
  }

  update(fn: (value: T) => T): void {
    this.set(fn(this.value));
  }

  subscribe(listener: (value: T) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

/** Redraws the calling component whenever the store changes. */
export function useStore<T>(store: Store<T>): T {
  const [, setTick] = useState(0);
  const rendered = store.get();
  useEffect(() => {
    let alive = true;
    // A change between the render and this subscription would otherwise be missed.
    if (!Object.is(store.get(), rendered)) setTick((n) => n + 1);
    const off = store.subscribe(() => {
      if (alive) setTick((n) => n + 1);
    });
    return () => {
      alive = false;
      off();
    };
  }, [store]);
  return rendered;
}
