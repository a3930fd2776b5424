import { describe, expect, it } from 'vitest';
import { fill, pageLang, setDictionary, translateIn } from '.';

describe('dictionaries', () => {
  it('falls back from the locale to English, then to the default, then to the key', () => {
    setDictionary('en', { 'a.b': 'English', 'only.en': 'From English' });
    setDictionary('de', { 'a.b': 'Deutsch' });
    expect(translateIn('de', 'a.b')).toBe('Deutsch');
    expect(translateIn('de', 'only.en')).toBe('From English');
    expect(translateIn('xx', 'a.b')).toBe('English');
    expect(translateIn('de', 'missing', 'Default')).toBe('Default');
    expect(translateIn('de', 'missing')).toBe('missing');
    expect(fill('{tableName} — {tableName}', { tableName: 'T$&1' })).toBe('T$&1 — {tableName}');
    expect(pageLang('pt_BR')).toBe('pt-BR');
  });
});
