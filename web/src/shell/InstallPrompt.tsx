import { useEffect, useState } from 'preact/hooks';
import { Download, Share, Smartphone, X } from 'lucide-preact';

// The browser build's invitation to install the application. Its texts are
// fixed English (not dictionary keys). It keeps the browser's install offer
// instead of letting the browser show its own banner, and on an Apple handheld,
// where browsers make no offer, it explains the Share menu instead. Dismissed,
// it stays hidden for the rest of the run (not remembered).

/** The browser's install offer (Chromium's beforeinstallprompt event). */
export interface InstallOffer extends Event {
  prompt(): Promise<unknown>;
  readonly userChoice: Promise<unknown>;
}

export function isAppleHandheld(userAgent: string, standalone: boolean): boolean {
  return /iphone|ipad|ipod/i.test(userAgent) && !standalone;
}

function runningInstalled(): boolean {
  if (typeof window === 'undefined') return false;
  const nav = navigator as Navigator & { standalone?: boolean };
  return nav.standalone === true || (window.matchMedia?.('(display-mode: standalone)').matches ?? false);
}

function useWide(): boolean {
  const query = '(min-width: 640px)';
  const [wide, setWide] = useState(() => window.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = window.matchMedia?.(query);
    if (!list) return;
    const onChange = () => setWide(list.matches);
    list.addEventListener('change', onChange);
    return () => list.removeEventListener('change', onChange);
  }, []);
  return wide;
}

export interface InstallPromptProps {
  userAgent?: string;
  standalone?: boolean;
}

export function InstallPrompt({
  userAgent = typeof navigator === 'undefined' ? '' : navigator.userAgent,
  standalone = runningInstalled(),
}: InstallPromptProps) {
  const [offer, setOffer] = useState<InstallOffer | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const wide = useWide();

  useEffect(() => {
    const onOffer = (e: Event) => {
      e.preventDefault();
      setOffer(e as InstallOffer);
    };
    const onInstalled = () => setOffer(null);
    window.addEventListener('beforeinstallprompt', onOffer);
    window.addEventListener('appinstalled', onInstalled);
    return () => {
      window.removeEventListener('beforeinstallprompt', onOffer);
      window.removeEventListener('appinstalled', onInstalled);
    };
  }, []);

  const apple = isAppleHandheld(userAgent, standalone);
  if (dismissed || (!offer && !apple)) return null;

  const install = async () => {
    const kept = offer;
    if (!kept) return;
    try {
      await kept.prompt();
      await kept.userChoice;
    } catch (e) {
      console.warn('[pwa] install prompt failed:', e instanceof Error ? e.message : e);
    }
    // Whatever the choice, the offer is spent.
    setOffer(null);
  };

  return (
    <div
      role="dialog"
      aria-label="Install Billiard app"
      style={{
        position: 'fixed',
        bottom: '16px',
        zIndex: 2147483000,
        ...(wide
          ? { right: '20px', width: '384px' }
          : { left: '16px', right: '16px', maxWidth: '384px', marginLeft: 'auto', marginRight: 'auto' }),
        boxSizing: 'border-box',
        background: '#ffffff',
        border: '1px solid #e2e8f0',
        borderRadius: '16px',
        boxShadow: '0 20px 25px -5px rgba(15, 23, 42, 0.15), 0 8px 10px -6px rgba(15, 23, 42, 0.1)',
        padding: '16px',
        color: '#0f172a',
        fontFamily: 'inherit',
      }}
    >
      <button
        type="button"
        aria-label="Dismiss install prompt"
        onClick={() => setDismissed(true)}
        style={{
          position: 'absolute',
          top: '10px',
          right: '10px',
          border: 'none',
          background: 'transparent',
          color: '#94a3b8',
          cursor: 'pointer',
          padding: '4px',
          lineHeight: 0,
        }}
      >
        <X size={16} />
      </button>
      <div style={{ display: 'flex', alignItems: 'center', gap: '12px', paddingRight: '20px' }}>
        <div
          style={{
            flex: '0 0 40px',
            width: '40px',
            height: '40px',
            borderRadius: '12px',
            background: '#dbeafe',
            color: '#2563eb',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
          }}
        >
          <Smartphone size={20} />
        </div>
        <div>
          <div style={{ fontSize: '14px', fontWeight: 700 }}>Install Kivora Billiard</div>
          <div style={{ fontSize: '12px', color: '#64748b' }}>
            Ring up sales one tap away, even when the connection drops.
          </div>
        </div>
      </div>
      {apple ? (
        <div style={{ marginTop: '12px', background: '#f1f5f9', borderRadius: '12px', padding: '10px 12px' }}>
          <div style={{ display: 'flex', alignItems: 'center', gap: '8px', fontSize: '13px', fontWeight: 600 }}>
            <Share size={16} />
            <span>Add to Home Screen</span>
          </div>
          <div style={{ marginTop: '4px', fontSize: '12px', color: '#475569' }}>
            In Safari, tap Share, then choose <strong>Add to Home Screen</strong>.
          </div>
        </div>
      ) : (
        <button
          type="button"
          onClick={() => void install()}
          style={{
            marginTop: '12px',
            width: '100%',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            gap: '8px',
            border: 'none',
            borderRadius: '10px',
            background: '#3b6ff0',
            color: '#ffffff',
            fontSize: '14px',
            fontWeight: 600,
            padding: '10px 12px',
            cursor: 'pointer',
          }}
        >
          <Download size={16} />
          Install app
        </button>
      )}
    </div>
  );
}
