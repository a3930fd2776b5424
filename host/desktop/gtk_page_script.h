// The script the GTK window puts into every page before the page's own
// scripts run. It gives the UI its bridge to the host (window.__kivoraDesktop,
// over WebKit's script message handlers) and routes a click on an outside
// link that would open a new window to the system's default handler.
#pragma once

namespace kivora::desktop {

inline constexpr const char* kBridgeHandler = "kivora";    // requests, answered with the reply line
inline constexpr const char* kHostHandler = "kivoraHost";  // notices: ready, open an address
inline constexpr const char* kSaveHandler = "kivoraSave";  // a file the operator saves through the system dialog

inline constexpr const char* kGtkPageScript = R"JS((() => {
  'use strict';
  if (window.__kivoraDesktop) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (!handlers || !handlers.kivora || !handlers.kivoraHost || !handlers.kivoraSave) return;
  const bridge = handlers.kivora;
  const host = handlers.kivoraHost;
  const save = handlers.kivoraSave;
  let sink = null;
  const early = [];
  const notify = (msg) => host.postMessage(JSON.stringify(msg));
  const api = {
    // One request line; resolves with the reply line.
    send: (line) => bridge.postMessage(String(line)),
    // Event lines from the host; those that came before a listener are kept.
    listen(fn) {
      sink = fn;
      for (const line of early.splice(0)) fn(line);
    },
    deliver(line) {
      if (sink) sink(line);
      else early.push(line);
    },
    ready: (what) => notify({ ready: String(what) }),
    // The system's save dialog for a file the page made; resolves with
    // {saved: true, path} or {saved: false} when the operator cancels.
    saveFile: (name, text, title) =>
      save.postMessage(JSON.stringify({ name: String(name), text: String(text), title: String(title || '') }))
        .then((answer) => JSON.parse(answer)),
  };
  Object.defineProperty(window, '__kivoraDesktop', { value: Object.freeze(api) });

  const outside = /^(https?:|mailto:|tel:)/i;
  window.addEventListener('click', (e) => {
    const el = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!el) return;
    let url;
    try {
      url = new URL(el.getAttribute('href'), document.baseURI).href;
    } catch {
      return;
    }
    const target = el.getAttribute('target');
    const newWindow = (target && target.toLowerCase() === '_blank') || e.ctrlKey || e.shiftKey;
    if (!newWindow || !outside.test(url)) return;
    e.preventDefault();
    notify({ open: url });
  }, true);
})();)JS";

}  // namespace kivora::desktop
