import type { ComponentChildren } from 'preact';

/** A money text the core wrote (every figure of the floor comes with one), isolated left to right so it reads the same in right-to-left languages (the tenge sign stays after the figures). */
export function MoneyText({ text }: { text: string }) {
  return (
    <bdi dir="ltr" class="kv-money">
      {text}
    </bdi>
  );
}

/** Fills {name} placeholders of a dictionary text with elements, the first occurrence of each. */
export function fillNodes(text: string, values: Record<string, ComponentChildren>): ComponentChildren[] {
  let parts: ComponentChildren[] = [text];
  for (const [name, node] of Object.entries(values)) {
    const mark = `{${name}}`;
    const at = parts.findIndex((p) => typeof p === 'string' && p.includes(mark));
    if (at < 0) continue;
    const s = parts[at] as string;
    const i = s.indexOf(mark);
    parts = [...parts.slice(0, at), s.slice(0, i), node, s.slice(i + mark.length), ...parts.slice(at + 1)];
  }
  return parts.filter((p) => p !== '');
}
