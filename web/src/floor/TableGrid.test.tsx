import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { TableGrid } from './TableGrid';
import type { TableCardEvents } from './TableCard';
import { useEnglish } from '../test/english';
import type { BilliardTable } from '../bridge/types';

const table = (id: string, name: string): BilliardTable =>
  ({ id, name, type: 'pool', status: 'idle', lightIsOn: false, lightDriver: null, lightConfig: null, sortOrder: 0 }) as BilliardTable;
const events = new Proxy({}, { get: () => () => {} }) as TableCardEvents;

describe('moving tables on the floor', () => {
  beforeAll(useEnglish);
  afterEach(cleanup);

  it('moves a card by dragging it onto another, or with Alt and an arrow key, and only while every table shows', () => {
    const onMove = vi.fn();
    const tables = [table('a', 'Table 1'), table('b', 'Table 2'), table('c', 'Table 10')];
    const root = render(<TableGrid tables={tables} events={events} transferPossible onAddTable={() => {}} onMove={onMove} />).baseElement as HTMLElement;
    const card = (id: string) => root.querySelector<HTMLElement>(`[data-table-id=${id}]`)!;

    fireEvent.dragStart(card('c'));
    fireEvent.drop(card('a'));
    expect(onMove).toHaveBeenLastCalledWith('c', 0);

    fireEvent.keyDown(card('a'), { key: 'ArrowRight', altKey: true });
    expect(onMove).toHaveBeenLastCalledWith('a', 1);
    fireEvent.keyDown(card('b'), { key: 'ArrowUp', altKey: true });
    expect(onMove).toHaveBeenLastCalledWith('b', 0);
    // The ends stay where they are.
    onMove.mockClear();
    fireEvent.keyDown(card('a'), { key: 'ArrowLeft', altKey: true });
    fireEvent.keyDown(card('c'), { key: 'ArrowDown', altKey: true });
    expect(onMove).not.toHaveBeenCalled();

    // The grid is one stop for the Tab key; the arrow keys go from card to card.
    const stops = () => [...root.querySelectorAll('.kv-tcard')].filter((c) => c.getAttribute('tabindex') === '0');
    expect(stops()).toHaveLength(1);
    card('a').focus();
    fireEvent.keyDown(card('a'), { key: 'ArrowRight' });
    expect(document.activeElement).toBe(card('b'));
    expect(stops()).toEqual([card('b')]);
    // The buttons of the other cards wait for the arrow keys too.
    expect([...card('a').querySelectorAll('button')].every((x) => x.tabIndex === -1)).toBe(true);
    expect([...card('b').querySelectorAll('button')].some((x) => x.tabIndex === 0)).toBe(true);

    // A filtered view is not the floor's order: nothing moves there.
    fireEvent.click(root.querySelectorAll('.kv-chip')[2]!); // all, playing, idle
    expect(card('a').getAttribute('draggable')).toBeNull();
  });
});
