import { describe, expect, it } from 'vitest';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';

// Every dictionary key the screens name must exist in the shared dictionaries;
// a typo would show the raw key to the operator.
const src = path.resolve(__dirname, '..');
const locales = path.resolve(src, '../../i18n/locales');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [full] : [];
  });
}

describe('dictionary keys used by the UI', () => {
  const en = JSON.parse(readFileSync(path.join(locales, 'en.json'), 'utf8')) as Record<string, string>;
  const code = sources(src).map((f) => readFileSync(f, 'utf8')).join('\n');

  it('exist, literal and templated alike, in every locale', () => {
    // Quoted texts shaped like keys: the t('…') calls and the key tables (types,
    // drivers); bridge command names (the first argument of call or run) are not keys.
    const keyShaped = /(?<!(?:call|run)(?:<[^>]*>)?\()'((?:billiard|action|common|app|auth|settings|payment)\.[a-zA-Z0-9_.]+)'/g;
    const literal = [...new Set([...code.matchAll(keyShaped)].map((m) => m[1]!))];
    const templated = [...code.matchAll(/\bt\(\s*`([a-zA-Z0-9_.]+)\.\$\{/g)].map((m) => m[1]!);
    expect(literal.length).toBeGreaterThan(150);
    expect(literal.filter((k) => !(k in en))).toEqual([]);
    for (const prefix of templated) expect(Object.keys(en).some((k) => k.startsWith(`${prefix}.`)), prefix).toBe(true);
    for (const file of readdirSync(locales)) {
      const dict = JSON.parse(readFileSync(path.join(locales, file), 'utf8')) as Record<string, string>;
      expect(literal.filter((k) => !(k in dict)), file).toEqual([]);
    }
  });
});
