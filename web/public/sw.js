// The browser build's service worker: keeps the application shell available
// offline. It finds its base path from its own address, so the same script
// works under any base path.
const CACHE = 'kivora-billiard-shell-v1';
const BASE = new URL('./', self.location.href).pathname;
const SHELL = [BASE, `${BASE}index.html`, `${BASE}manifest.webmanifest`];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  // A release with a new cache name drops everything cached before it.
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((name) => name !== CACHE).map((name) => caches.delete(name))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const request = event.request;
  // Writes and other origins (the cloud service, its live channel) go to the
  // network untouched.
  if (request.method !== 'GET') return;
  if (new URL(request.url).origin !== self.location.origin) return;
  if (request.mode === 'navigate') {
    event.respondWith(navigation(request));
    return;
  }
  event.respondWith(staleWhileRevalidate(event));
});

// Pages always come from the network while it answers; offline, the cached
// page opens any route, since the page resolves the route itself.
async function navigation(request) {
  try {
    return await fetch(request);
  } catch (error) {
    const cache = await caches.open(CACHE);
    const page = (await cache.match(`${BASE}index.html`)) ?? (await cache.match(BASE));
    if (page) return page;
    throw error;
  }
}

// The cached copy when there is one, refreshed from the network for next
// time; otherwise the network's answer. Only status 200 is cached.
async function staleWhileRevalidate(event) {
  const request = event.request;
  const cache = await caches.open(CACHE);
  const cached = await cache.match(request);
  const network = fetch(request).then((response) => {
    if (response.status === 200) event.waitUntil(cache.put(request, response.clone()).catch(() => {}));
    return response;
  });
  if (cached) {
    event.waitUntil(network.catch(() => {}));
    return cached;
  }
  return network;
}
