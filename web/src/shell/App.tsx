import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { Settings } from 'lucide-preact';
import { appStore, bridge, useStore } from '../bridge';
import { ToastStack } from '../controls';
import { FloorPage } from '../floor';
import { useT } from '../i18n';
import { prefsStore } from '../prefs';
import { applyTheme } from '../theme';
import { AppIcon } from './AppIcon';
import { LONG_DROP_FAILURES, linkStore } from './link';
import { LoginScreen } from './LoginScreen';
import { SettingsScreen } from './SettingsScreen';
import { SyncBadge } from './SyncBadge';
import { navigate, resolveRoute, routeStore } from './router';

const DB_FAILED = 'Local database failed to start: ';

function BusyView() {
  return (
    <div class="kv-gate" data-testid="gate-busy">
      <span class="kv-gate__ring" role="status" />
    </div>
  );
}

/** Applies the stored theme (or the system's light/dark choice) and keeps following it. */
function ThemeApplier({ children }: { children: ComponentChildren }) {
  const prefs = useStore(prefsStore);
  useEffect(() => {
    if (!prefs.followSystemTheme) {
      applyTheme(prefs.theme);
      return;
    }
    const mq = window.matchMedia?.('(prefers-color-scheme: dark)');
    const apply = () => applyTheme(mq?.matches ? 'dark' : 'clean');
    apply();
    mq?.addEventListener('change', apply);
    return () => mq?.removeEventListener('change', apply);
  }, [prefs.theme, prefs.followSystemTheme]);
  return <>{children}</>;
}

/**
 * Until the first answer from the hall's program, a failed attempt to reach it is said on the page
 * (with the reason when it is known) instead of an endless busy ring; retries go on behind it.
 */
function LinkGate({ children }: { children: ComponentChildren }) {
  const t = useT();
  const link = useStore(linkStore);
  const app = useStore(appStore);
  if (!app && link.startFailed) {
    return (
      <div class="kv-gate">
        <div class="kv-gate__error" role="alert" data-testid="gate-unreachable">
          {t(link.noToken ? 'app.noToken' : 'app.noCore')}
        </div>
      </div>
    );
  }
  return <>{children}</>;
}

/** Shown at once while the link drops after it was open; what is on screen stays and keeps counting. */
function LinkBanner() {
  const t = useT();
  const link = useStore(linkStore);
  if (!link.everOpen || !link.down) return null;
  return (
    <div class="kv-link-banner" role="alert" data-testid="link-banner">
      {t('app.unreachable')}
      {link.failures >= LONG_DROP_FAILURES && <div class="kv-link-banner__hint">{t('app.noCore')}</div>}
    </div>
  );
}

/** Holds everything back until the core reports the local database open. */
function DatabaseGate({ children }: { children: ComponentChildren }) {
  const app = useStore(appStore);
  if (app?.dbError) {
    const text = app.dbError.startsWith(DB_FAILED) ? app.dbError : DB_FAILED + app.dbError;
    return (
      <div class="kv-gate">
        <div class="kv-gate__error" role="alert">
          {text}
        </div>
      </div>
    );
  }
  if (!app?.dbReady) return <BusyView />;
  return <>{children}</>;
}

/** Holds everything back until the core reports the account gate open. */
function AuthGate({ children }: { children: ComponentChildren }) {
  const app = useStore(appStore);
  if (!app?.auth.ready) return <BusyView />;
  return <>{children}</>;
}

function SignedInFrame({ children }: { children: ComponentChildren }) {
  const t = useT();
  return (
    <div class="kv-frame">
      <header class="kv-topbar">
        <div class="kv-topbar__brand">
          <AppIcon size={24} />
          <span class="kv-topbar__name">{t('app.name')}</span>
        </div>
        <SyncBadge />
        <button type="button" class="kv-topbar__gear" aria-label={t('settings.title')} title={t('settings.title')} onClick={() => navigate('/settings')}>
          <Settings size={20} aria-hidden="true" />
        </button>
      </header>
      <main class="kv-frame__content">{children}</main>
      <ToastStack />
    </div>
  );
}

function Router() {
  const path = useStore(routeStore);
  const app = useStore(appStore);
  const signedIn = !!app?.auth.isAuthenticated;
  const route = resolveRoute(path, signedIn);
  useEffect(() => {
    if (route !== path) navigate(route, { replace: true });
  }, [route, path]);
  if (route !== path) return null;
  switch (route) {
    case '/login':
      return <LoginScreen />;
    case '/settings':
      return <SettingsScreen />;
    default:
      return (
        <SignedInFrame>
          <FloorPage />
        </SignedInFrame>
      );
  }
}

/**
 * Tells the core when the network returns or the page comes back into view, so a renewal that is
 * due and the changes that wait go out at once instead of at the next retry.
 */
function useWakeCore() {
  useEffect(() => {
    const wake = () => {
      try {
        bridge()
          .call('app.wake')
          .catch(() => undefined);
      } catch {
        // Not connected yet: the core renews on its own when the link opens.
      }
    };
    const visible = () => {
      if (document.visibilityState === 'visible') wake();
    };
    window.addEventListener('online', wake);
    document.addEventListener('visibilitychange', visible);
    return () => {
      window.removeEventListener('online', wake);
      document.removeEventListener('visibilitychange', visible);
    };
  }, []);
}

export function App() {
  useWakeCore();
  return (
    <ThemeApplier>
      {/* The banner takes its own room above the screen rather than covering its top bar. */}
      <div class="kv-shell">
        <LinkBanner />
        <div class="kv-shell__body">
          <LinkGate>
            <DatabaseGate>
              <AuthGate>
                <Router />
              </AuthGate>
            </DatabaseGate>
          </LinkGate>
        </div>
      </div>
    </ThemeApplier>
  );
}

