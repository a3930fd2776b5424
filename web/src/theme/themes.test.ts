import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { applyTheme, themeByName, themes } from '.';

const fontLinks = () => [...document.head.querySelectorAll<HTMLLinkElement>('link[data-kivora-font]')];

afterEach(() => {
  document.documentElement.removeAttribute('style');
});

describe('themes', () => {
  it('are the five in picker order, each assigning every token the base stylesheet gives', () => {
    expect(themes.map((t) => t.name)).toEqual(['clean', 'dark', 'soft', 'bold', 'glass']);
    const base = readFileSync(path.resolve(__dirname, 'base.css'), 'utf8');
    const rootBlock = base.slice(base.indexOf(':root {'), base.indexOf('}', base.indexOf(':root {')));
    const baseTokens = [...rootBlock.matchAll(/(--[a-z-]+):/g)].map((m) => m[1]);
    // The three info colours and the mono stack are the same in every theme, so only base.css has them.
    const shared = ['--info', '--info-subtle', '--info-text', '--font-mono'];
    const expected = baseTokens.filter((t) => !shared.includes(t)).sort();
    for (const theme of themes) expect(Object.keys(theme.tokens).sort(), theme.name).toEqual(expected);
    // On the dark grounds the info tint is a dark one too (the bookings tile's icon chip).
    expect(base).toMatch(/html\[data-theme='dark'\],\s*html\[data-theme='glass'\] \{\s*--info-subtle: rgba\(/);
    // Before any theme is applied every token holds its clean value.
    for (const [token, value] of Object.entries(themeByName('clean').tokens)) {
      expect(rootBlock, token).toContain(`${token}: ${value};`);
    }
  });

  it('sets the tokens and name on the root; an unknown name is clean', () => {
    applyTheme('glass');
    const root = document.documentElement;
    expect(root.getAttribute('data-theme')).toBe('glass');
    expect(root.style.getPropertyValue('--bg-page')).toBe('transparent');
    expect(applyTheme('sepia').name).toBe('clean');
    expect(root.getAttribute('data-theme')).toBe('clean');
    expect(root.style.getPropertyValue('--primary')).toBe('#3b82f6');
  });

  it('loads one font stylesheet: replaced by a theme with its own font, kept by one without', () => {
    // The test runner does not build stylesheets, so the built addresses are stood in for.
    for (const t of themes) if (t.name !== 'clean' && t.name !== 'dark') t.fontHref = `/assets/${t.name}.css`;
    applyTheme('soft');
    const soft = fontLinks().map((l) => l.getAttribute('href'));
    expect(soft).toEqual([themeByName('soft').fontHref]);
    applyTheme('bold');
    expect(fontLinks().map((l) => l.getAttribute('href'))).toEqual([themeByName('bold').fontHref]);
    applyTheme('clean');
    expect(fontLinks().map((l) => l.getAttribute('href'))).toEqual([themeByName('bold').fontHref]);
    expect(document.documentElement.style.getPropertyValue('--font-sans')).not.toContain('Space Grotesk');
    applyTheme('bold');
    expect(fontLinks()).toHaveLength(1);
  });
});
