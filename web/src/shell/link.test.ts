import { describe, expect, it } from 'vitest';
import { linkAfter, type LinkState } from './link';

const fresh: LinkState = { everOpen: false, down: false, startFailed: false, noToken: false, failures: 0 };

describe('link to the hall program', () => {
  it('tells a failed start (and why) from a drop after it was open', () => {
    const steps: [Parameters<typeof linkAfter>[1], string | undefined, Partial<LinkState>][] = [
      ['connecting', undefined, { everOpen: false, down: false, startFailed: false }],
      ['closed', 'no-token', { down: true, startFailed: true, noToken: true }],
      ['connecting', undefined, { down: true, startFailed: true, noToken: true }],
      ['open', undefined, { everOpen: true, down: false, startFailed: false, noToken: false, failures: 0 }],
      ['closed', undefined, { everOpen: true, down: true, startFailed: false, failures: 1 }],
      ['connecting', undefined, { failures: 1 }],
      ['closed', undefined, { failures: 2 }],
      ['connecting', undefined, { everOpen: true, down: true }],
      ['open', undefined, { everOpen: true, down: false, failures: 0 }],
    ];
    let state = fresh;
    for (const [status, detail, expected] of steps) {
      state = linkAfter(state, status, detail);
      expect(state, `${status} ${detail ?? ''}`).toMatchObject(expected);
    }
  });
});
