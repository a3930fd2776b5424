import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/preact';
import { render as preactRender } from 'preact';
import { lazyComponent } from './lazy';

function Greeting({ name }: { name: string }) {
  return <p>Hello {name}</p>;
}

describe('lazyComponent', () => {
  afterEach(cleanup);

  it('draws nothing until its code is there, then draws with the props of the moment', async () => {
    let arrive: (m: { Greeting: typeof Greeting }) => void = () => {};
    let fetches = 0;
    const Lazy = lazyComponent(
      () => {
        fetches++;
        return new Promise<{ Greeting: typeof Greeting }>((r) => (arrive = r));
      },
      (m) => m.Greeting,
    );
    const { container, rerender } = render(<Lazy name="Ann" />);
    expect(container.textContent).toBe('');
    rerender(<Lazy name="Bo" />);
    arrive({ Greeting });
    await screen.findByText('Hello Bo');
    // A second use draws at once from the code already fetched.
    cleanup();
    render(<Lazy name="Cy" />);
    screen.getByText('Hello Cy');
    expect(fetches).toBe(1);
  });

  it('draws once its code is there, also when it arrived between the empty draw and the effect', async () => {
    let arrive: (m: { Greeting: typeof Greeting }) => void = () => {};
    const Lazy = lazyComponent(
      () => new Promise<{ Greeting: typeof Greeting }>((r) => (arrive = r)),
      (m) => m.Greeting,
    );
    const early = Lazy.preload(); // the fetch started once the first screen was drawn
    const container = document.createElement('div');
    document.body.appendChild(container);
    preactRender(<Lazy name="Ed" />, container); // effects wait for the next frame
    expect(container.textContent).toBe('');
    arrive({ Greeting });
    await early; // the code is there before the effect runs
    await waitFor(() => expect(container.textContent).toBe('Hello Ed'));
    preactRender(null, container);
    container.remove();
  });

  it('fetches again after a failure instead of keeping it', async () => {
    let attempt = 0;
    const Lazy = lazyComponent(
      () => (++attempt === 1 ? Promise.reject(new Error('offline')) : Promise.resolve({ Greeting })),
      (m) => m.Greeting,
    );
    await expect(Lazy.preload()).rejects.toThrow('offline');
    render(<Lazy name="Di" />);
    await waitFor(() => screen.getByText('Hello Di'));
    expect(attempt).toBe(2);
  });
});
