import { render } from 'preact';
import './theme/fonts.css';
import './theme/base.css';
import { isBrowserBuild, registerServiceWorker, startBridge } from './bridge';
import { addToast } from './controls';
import { onLocaleChange, prefsStore, restorePrefs } from './prefs';
import { App, playChime, watchLink } from './shell';
import { lazyComponent, preloadLazyParts } from './lazy';

// Only the browser build offers installation, and never on the first frame.
const InstallPrompt = lazyComponent(() => import('./shell/InstallPrompt'), (m) => m.InstallPrompt);

async function main() {
  // Preferences first: the first screen is drawn in the stored language.
  await restorePrefs();
  const client = startBridge({
    toast: (t) => addToast(t.kind, t.text, t.durationMs, t.details),
    chime: playChime,
    // The core writes toasts and default names in the interface's language.
    onOpen: (c) => void c.call('app.setLocale', { locale: prefsStore.get().locale }).catch(() => {}),
  });
  watchLink(client);
  onLocaleChange((locale) => {
    if (client.status === 'open') void client.call('app.setLocale', { locale }).catch(() => {});
  });
  const root = document.getElementById('root');
  // The browser build adds its install prompt beside the application, outside every gate.
  if (root) render(isBrowserBuild ? <><App /><InstallPrompt /></> : <App />, root);
  registerServiceWorker();
  preloadLazyParts();
}

void main();
