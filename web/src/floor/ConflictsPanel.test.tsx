import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { ConflictsPanel } from './ConflictsPanel';
import { useEnglish } from '../test/english';
import type { FloorConflicts } from '../bridge/types';

const conflicts: FloorConflicts = {
  paidTwice: [
    {
      sessionId: 's1', tableId: 't1', tableName: 'Table 1', startedAt: '2026-03-01T18:00:00.000Z', endedAt: '2026-03-01T19:00:00.000Z',
      payments: [
        { id: 'f1', amount: 1000, amountText: '1 000 ₸', createdAt: '2026-03-01T19:00:00.000Z', createdText: '01.03, 19:00', description: null },
        { id: 'f2', amount: 2000, amountText: '2 000 ₸', createdAt: '2026-03-01T19:00:01.000Z', createdText: '01.03, 19:00', description: null },
      ],
    },
  ],
  playedTwice: [{ tableId: 't2', tableName: 'Table 2', sessions: [{ id: 'a', startedAt: '' }, { id: 'b', startedAt: '' }] }],
};

describe('conflicts panel', () => {
  beforeAll(useEnglish);
  afterEach(cleanup);

  it('shows nothing without conflicts', () => {
    const r = render(<ConflictsPanel conflicts={{ paidTwice: [], playedTwice: [] }} events={{ onKeepBoth: vi.fn(), onVoid: vi.fn() }} />);
    expect(r.container.textContent).toBe('');
  });

  it('lists each conflict with the core\'s texts and sends the manager\'s decision', async () => {
    const onKeepBoth = vi.fn(() => Promise.resolve(true));
    const onVoid = vi.fn(() => Promise.resolve(true));
    const r = render(<ConflictsPanel conflicts={conflicts} events={{ onKeepBoth, onVoid }} />);
    const paid = r.getByTestId('conflict-paid-twice');
    expect(paid.textContent).toContain('Table 1: this play was paid twice');
    expect(paid.textContent).toContain('1 000 ₸');
    expect(paid.textContent).toContain('2 000 ₸');
    expect(r.getByTestId('conflict-played-twice').textContent).toContain('Table 2: two plays are running');

    fireEvent.click(r.getByText('Keep both payments'));
    expect(onKeepBoth).toHaveBeenCalledWith('s1');
    await Promise.resolve(); // the answer settles the button

    // Voiding asks for the reason first; the core decides whether it will do.
    fireEvent.click(r.getAllByText('Void')[0]!);
    fireEvent.input(r.getByLabelText('Reason'), { target: { value: 'Money returned' } });
    fireEvent.click(r.getByText('Void payment'));
    expect(onVoid).toHaveBeenCalledWith('s1', 'f1', 'Money returned');
  });
});
