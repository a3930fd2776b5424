import { Store } from '../bridge/store';

// Locations are ordinary paths under the build's base path.
const BASE = import.meta.env.BASE_URL.replace(/\/$/, '');

function current(): string {
  const p = window.location.pathname;
  const rel = BASE && p.startsWith(BASE) ? p.slice(BASE.length) : p;
  return rel === '' ? '/' : rel;
}

export const routeStore = new Store<string>(typeof window === 'undefined' ? '/' : current());

if (typeof window !== 'undefined') {
  window.addEventListener('popstate', () => routeStore.set(current()));
}

export function navigate(path: string, options: { replace?: boolean } = {}): void {
  const url = BASE + path;
  if (options.replace) window.history.replaceState(null, '', url);
  else window.history.pushState(null, '', url);
  routeStore.set(path);
}

export function goBack(): void {
  window.history.back();
}

export type Route = '/login' | '/' | '/settings';
export const ROUTES: Route[] = ['/login', '/', '/settings'];

/** Where a location should go: itself, "/" for an unknown path, "/login" when a guard refuses. */
export function resolveRoute(path: string, signedIn: boolean): Route {
  const known = (ROUTES as string[]).includes(path) ? (path as Route) : '/';
  if (known !== '/login' && !signedIn) return '/login';
  return known;
}
