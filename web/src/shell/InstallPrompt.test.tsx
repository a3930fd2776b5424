import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { InstallPrompt, isAppleHandheld } from './InstallPrompt';

function offer() {
  const e = new Event('beforeinstallprompt', { cancelable: true }) as Event & {
    prompt: ReturnType<typeof vi.fn>;
    userChoice: Promise<{ outcome: string }>;
  };
  e.prompt = vi.fn(() => Promise.resolve());
  e.userChoice = Promise.resolve({ outcome: 'dismissed' });
  return e;
}

const CHROME = 'Mozilla/5.0 (X11; Linux x86_64) Chrome/140.0 Safari/537.36';

describe('InstallPrompt', () => {
  afterEach(cleanup);

  it('appears for a kept offer, installs through it and then hides', async () => {
    render(<InstallPrompt userAgent={CHROME} standalone={false} />);
    expect(screen.queryByRole('dialog', { name: 'Install Billiard app' })).toBeNull();
    const e = offer();
    act(() => void window.dispatchEvent(e));
    expect(e.defaultPrevented).toBe(true); // held back from the browser's own banner
    screen.getByText('Install Kivora Billiard');
    screen.getByText('Ring up sales one tap away, even when the connection drops.');
    fireEvent.click(screen.getByRole('button', { name: 'Install app' }));
    expect(e.prompt).toHaveBeenCalledOnce();
    // Whatever the choice, the offer is spent and the panel goes.
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Install Billiard app' })).toBeNull());
  });

  it('stays hidden for the run once dismissed, even for a new offer', () => {
    render(<InstallPrompt userAgent={CHROME} standalone={false} />);
    act(() => void window.dispatchEvent(offer()));
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss install prompt' }));
    act(() => void window.dispatchEvent(offer()));
    expect(screen.queryByRole('dialog', { name: 'Install Billiard app' })).toBeNull();
  });

  it('drops the offer when the browser reports the installation', () => {
    render(<InstallPrompt userAgent={CHROME} standalone={false} />);
    act(() => void window.dispatchEvent(offer()));
    act(() => void window.dispatchEvent(new Event('appinstalled')));
    expect(screen.queryByRole('dialog', { name: 'Install Billiard app' })).toBeNull();
  });

  it('explains the Share menu on an iPhone, with no install button', () => {
    render(<InstallPrompt userAgent="Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)" standalone={false} />);
    const panel = screen.getByRole('dialog', { name: 'Install Billiard app' });
    expect(panel.textContent).toContain('In Safari, tap Share, then choose Add to Home Screen.');
    expect(screen.queryByRole('button', { name: 'Install app' })).toBeNull();
  });

  it.each([
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', false, true],
    ['Mozilla/5.0 (IPOD touch)', false, true],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', true, false], // already installed
    [CHROME, false, false],
  ])('counts %s (installed: %s) as an Apple handheld: %s', (ua, standalone, want) => {
    expect(isAppleHandheld(ua, standalone)).toBe(want);
  });
});
