import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import { Button, Modal } from '.';

afterEach(cleanup);

/** A dialog as the screens build one: a field, Cancel, and a confirm button that needs text. */
function Harness({ onClose, onConfirm }: { onClose(): void; onConfirm(v: string): void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  return (
    <>
      <button type="button" id="opener" onClick={() => setOpen(true)}>
        open
      </button>
      <Modal
        open={open}
        title="Edit"
        onClose={() => {
          onClose();
          setOpen(false);
        }}
      >
        <input id="field" value={text} onInput={(e) => setText(e.currentTarget.value)} />
        <textarea id="area" />
        <Button variant="ghost" onClick={() => setOpen(false)}>
          Cancel
        </Button>
        <Button disabled={text === ''} onClick={() => onConfirm(text)}>
          Save
        </Button>
      </Modal>
    </>
  );
}

function setup() {
  const onClose = vi.fn();
  const onConfirm = vi.fn();
  const r = render(<Harness onClose={onClose} onConfirm={onConfirm} />);
  const opener = r.container.querySelector<HTMLButtonElement>('#opener')!;
  opener.focus();
  fireEvent.click(opener);
  const backdrop = () => document.querySelector<HTMLElement>('.kv-modal');
  const panel = () => document.querySelector<HTMLElement>('[role="dialog"]')!;
  return { ...r, onClose, onConfirm, opener, backdrop, panel };
}

describe('modal presentation', () => {
  it('closes only on a press that starts and ends on the backdrop', () => {
    const { onClose, backdrop, panel } = setup();
    // A drag that began inside the panel (selecting typed text) and ended on the backdrop.
    fireEvent.pointerDown(panel());
    fireEvent.click(backdrop()!);
    expect(onClose).not.toHaveBeenCalled();
    // A press inside the panel.
    fireEvent.pointerDown(panel());
    fireEvent.click(panel());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.pointerDown(backdrop()!);
    fireEvent.click(backdrop()!);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(backdrop()).toBeNull();
  });

  it('takes the focus, keeps Tab inside and gives the focus back on close', async () => {
    const { opener, panel } = setup();
    await new Promise((r) => setTimeout(r, 0));
    const field = document.querySelector<HTMLInputElement>('#field')!;
    expect(document.activeElement).toBe(field);
    // The disabled Save is not a stop: Cancel is the last one, and Tab from it wraps to the field.
    const cancel = [...panel().querySelectorAll('button')].find((b) => b.textContent === 'Cancel')!;
    cancel.focus();
    fireEvent.keyDown(cancel, { key: 'Tab' });
    expect(document.activeElement).toBe(field);
    fireEvent.keyDown(field, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(cancel);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    await new Promise((r) => setTimeout(r, 0));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('gives the focus to the place around the opener when the opener is gone (a card whose Start became End)', async () => {
    function Card() {
      const [open, setOpen] = useState(false);
      const [playing, setPlaying] = useState(false);
      return (
        <div id="card" tabIndex={-1}>
          {!playing && (
            <button type="button" id="start" onClick={() => setOpen(true)}>
              Start
            </button>
          )}
          <Modal open={open} title="Start" onClose={() => setOpen(false)}>
            <Button
              onClick={() => {
                setPlaying(true);
                setOpen(false);
              }}
            >
              Go
            </Button>
          </Modal>
        </div>
      );
    }
    const r = render(<Card />);
    const start = r.container.querySelector<HTMLButtonElement>('#start')!;
    start.focus();
    fireEvent.click(start);
    await new Promise((res) => setTimeout(res, 0));
    fireEvent.click([...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent === 'Go')!);
    await new Promise((res) => setTimeout(res, 0));
    expect(document.activeElement).toBe(r.container.querySelector('#card'));
  });

  it('presses the confirm button on Enter only when it is enabled, and never from a text area', () => {
    const { onConfirm, onClose } = setup();
    const field = document.querySelector<HTMLInputElement>('#field')!;
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.input(field, { target: { value: 'Anna' } });
    fireEvent.keyDown(document.querySelector('#area')!, { key: 'Enter' });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onConfirm).toHaveBeenCalledWith('Anna');
    expect(onClose).not.toHaveBeenCalled();
  });
});
