import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, waitFor } from '@testing-library/preact';
import { RateRuleEditor } from '.';
import { useEnglish } from '../test/english';
import type { BilliardTable, RateRule } from '../bridge/types';
import type { FormAnswer } from '../floor/actions';

const table = { id: 't1', name: 'Table 1', type: 'pool' } as BilliardTable;
const rule: RateRule = {
  id: 'r1', name: 'Happy hour', allDay: false, days: [0, 1, 2, 3, 4], start: '18:00', end: '20:00',
  rateKind: 'percent', rate: 50, rateText: '50 % of the normal rate', tableIds: [], tableTypes: ['pool'], sortOrder: 0,
};

function show(rules: RateRule[], answer: FormAnswer) {
  const onSave = vi.fn(async () => answer);
  const onDelete = vi.fn();
  const root = render(<RateRuleEditor rules={rules} tables={[table]} tableTypes={['pool']} onSave={onSave} onDelete={onDelete} />)
    .baseElement as HTMLElement;
  return { root, onSave, onDelete };
}

describe('rate rule editor', () => {
  beforeAll(() => useEnglish());
  afterEach(cleanup);

  it('lists a rule with what the core wrote and whom it is for', () => {
    const { root } = show([rule], { saved: true, errors: {} });
    const row = root.querySelector('[data-rule-id=r1]')!;
    expect(row.textContent).toContain('Happy hour');
    expect(row.textContent).toContain('18:00–20:00');
    expect(row.textContent).toContain('50 % of the normal rate');
  });

  it('sends the fields as typed and shows each refusal under its field, keeping the form open', async () => {
    const { root, onSave } = show([], { saved: false, errors: { name: 'Enter a name for the rule', rate: 'Enter an hourly rate of 0 or more' } });
    fireEvent.click(root.querySelector('[data-testid=rate-rule-add]')!);
    fireEvent.input(root.querySelector('#rate-rule-new-rate')!, { target: { value: '-5' } });
    fireEvent.click(root.querySelector('[data-testid=rate-rule-save]')!);
    await waitFor(() => expect(root.textContent).toContain('Enter a name for the rule'));
    expect(onSave).toHaveBeenCalledWith(expect.objectContaining({ name: '', rate: '-5', rateKind: 'hourly', days: [0, 1, 2, 3, 4, 5, 6] }));
    const rateField = root.querySelector('#rate-rule-new-rate')!.closest('.kv-field')!;
    expect(rateField.textContent).toContain('Enter an hourly rate of 0 or more');
    expect(root.querySelector('[data-testid=rate-rule-form]')).not.toBeNull();
  });

  it('closes the form once the core saved the rule', async () => {
    const { root } = show([], { saved: true, id: 'r2', errors: {} });
    fireEvent.click(root.querySelector('[data-testid=rate-rule-add]')!);
    fireEvent.click(root.querySelector('[data-testid=rate-rule-save]')!);
    await waitFor(() => expect(root.querySelector('[data-testid=rate-rule-form]')).toBeNull());
  });
});
