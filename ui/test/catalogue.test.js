import { describe, expect, it } from 'vitest';
import en from '../src/i18n/en.json';
import fr from '../src/i18n/fr.json';
import { KNOWN_ERROR_CODES } from '../src/errors.js';

const GROUPS = ['app', 'tabs', 'settings', 'folders', 'watermark', 'positions', 'common', 'publish', 'galleries', 'selections', 'errors'];

const flatten = (catalogue) =>
  Object.fromEntries(
    Object.entries(catalogue).flatMap(([group, texts]) =>
      Object.entries(texts).map(([key, text]) => [`${group}.${key}`, text]),
    ),
  );
const EN = flatten(en);
const FR = flatten(fr);
const placeholders = (text) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe('message catalogue', () => {
  it('holds the same 90 keys in the same eleven groups in both languages', () => {
    expect(Object.keys(en)).toEqual(GROUPS);
    expect(Object.keys(fr)).toEqual(GROUPS);
    expect(Object.keys(EN)).toHaveLength(90);
    expect(Object.keys(FR)).toEqual(Object.keys(EN));
  });

  it('uses the same placeholders in both languages', () => {
    for (const key of Object.keys(EN)) expect(placeholders(FR[key]), key).toEqual(placeholders(EN[key]));
  });

  it('has a text for every known error code and for unknown errors', () => {
    expect(Object.keys(en.errors)).toEqual([...KNOWN_ERROR_CODES, 'unknown']);
  });

  it.each([
    ['publish.running', '…', 'Publishing…', 'Publication en cours…'],
    ['watermark.opacity', '—', 'Opacity — {{value}}%', 'Opacité — {{value}}%'],
    ['selections.logFailed', '✗ —', '✗ {{fileName}} — {{error}}', '✗ {{fileName}} — {{error}}'],
    ['selections.logDone', '✓', '✓ {{fileName}}', '✓ {{fileName}}'],
    ['publish.logUploaded', '✓', '✓ {{fileName}}', '✓ {{fileName}}'],
    ['watermark.textPlaceholder', '©', '© Your Name', '© Ton Nom'],
    ['publish.logFinished', 'space before !', 'Gallery published!', 'Galerie publiée !'],
    ['publish.resultLabel', 'space before :', 'Gallery link:', 'Lien de la galerie :'],
    ['watermark.marginNotApplicable', 'leading space', ' (not applicable when centered)', ' (non applicable au centre)'],
    [
      'galleries.confirmDelete',
      'straight quotes and guillemets',
      'Permanently delete gallery "{{name}}" and all its photos? This can\'t be undone.',
      'Supprimer définitivement la galerie « {{name}} » et toutes ses photos ? Cette action est irréversible.',
    ],
    ['common.progressCount', 'same in both', '{{done}}/{{total}}', '{{done}}/{{total}}'],
  ])('%s (%s) is exact', (key, _what, english, french) => {
    expect(EN[key]).toBe(english);
    expect(FR[key]).toBe(french);
  });

  it('writes its special characters as single code points', () => {
    const all = [...Object.values(EN), ...Object.values(FR)].join('\n');
    expect(all).not.toContain('...');
    expect(all).not.toMatch(/[\u00a0\u202f]/);
    const count = (ch) => all.split(ch).length - 1;
    expect(count('\u2026')).toBe(12);
    expect(count('\u2014')).toBe(10);
    expect(count('\u2713')).toBe(4);
    expect(count('\u2717')).toBe(2);
    expect(count('\u00a9')).toBe(2);
  });

  it('puts an ordinary space before French ! ? : and inside guillemets', () => {
    for (const [key, text] of Object.entries(FR)) {
      expect(text, key).not.toMatch(/\S[!?:](\s|$)/u);
    }
    expect(FR['galleries.confirmDelete']).toContain('« {{name}} »');
  });
});
