import { describe, expect, it } from 'vitest';
import { durationText, fill, money, pageLang, setDictionary, translateIn, translatorFor } from '.';
import { english } from '../test/english';

const NB = '\u00a0';

describe('formatting shared by the screens', () => {
  it.each([
    [1500, `1${NB}500${NB}₸`],
    [1499.5, `1${NB}500${NB}₸`],
    [0, `0${NB}₸`],
    [1234567.4, `1${NB}234${NB}567${NB}₸`],
    [-2500.5, `-2${NB}501${NB}₸`],
  ])('money(%d) is %s', (amount, text) => expect(money(amount)).toBe(text));

  it('writes durations in minutes, hours, or both', () => {
    setDictionary('en', english);
    const t = translatorFor('en');
    expect([0, 45, 120, 150, 90].map((m) => durationText(m, t))).toEqual(['0 min', '45 min', '2 h', '2 h 30 m', '1 h 30 m']);
  });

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
