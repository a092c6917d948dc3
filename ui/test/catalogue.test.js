import { describe, expect, it } from 'vitest';
import en from '../src/i18n/en.json';
import fr from '../src/i18n/fr.json';
import { describeError } from '../src/errors.js';
import { createI18n } from '../src/i18n/index.js';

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
  it('holds the same keys in the same eleven groups in both languages', () => {
    expect(Object.keys(en)).toEqual(GROUPS);
    expect(Object.keys(fr)).toEqual(GROUPS);
    expect(Object.keys(FR)).toEqual(Object.keys(EN));
  });

  it('uses the same placeholders in both languages', () => {
    for (const key of Object.keys(EN)) expect(placeholders(FR[key]), key).toEqual(placeholders(EN[key]));
  });

  // Every code the core can answer, with the members it carries.
  it.each([
    ['notADirectory', { path: '/p/x' }],
    ['directoryReadFailed', { path: '/p/x', detail: 'cause 7' }],
    ['outputDirUnavailable', { path: '/p/x', detail: 'cause 7' }],
    ['fontLoadFailed', { detail: 'cause 7' }],
    ['logoUnreadable', { path: '/p/x', detail: 'cause 7' }],
    ['logoEmpty', { path: '/p/x' }],
    ['imageDecodeFailed', { path: '/p/x', detail: 'cause 7' }],
    ['imageEncodeFailed', { path: '/p/x', detail: 'cause 7' }],
    ['galleryCreateFailed', { detail: 'cause 7' }],
    ['monthlyGalleryLimitReached', {}],
    ['unauthorized', {}],
    ['photoUploadFailed', { fileName: 'f.jpg', detail: 'cause 7' }],
    ['selectionsFetchFailed', { detail: 'cause 7' }],
    ['galleriesFetchFailed', { detail: 'cause 7' }],
    ['galleryDeleteFailed', { detail: 'cause 7' }],
    ['logoUploadFailed', { detail: 'cause 7' }],
    ['sourcePhotoMissing', { fileName: 'f.jpg' }],
    ['copyFailed', { fileName: 'f.jpg', detail: 'cause 7' }],
  ])('describes %s in its own words, every member filled in, in both languages', (code, members) => {
    for (const [language, catalogue] of [['en', en], ['fr', fr]]) {
      const text = describeError(createI18n(language).t, { code, ...members });
      expect(text, language).not.toBe(catalogue.errors.unknown.replace('{{detail}}', JSON.stringify({ code, ...members })));
      expect(text, language).not.toBe(`errors.${code}`);
      expect(text, language).not.toContain('{{');
      for (const value of Object.values(members)) expect(text, language).toContain(value);
    }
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
  });

  it('puts an ordinary space before French ! ? : and inside guillemets', () => {
    for (const [key, text] of Object.entries(FR)) {
      expect(text, key).not.toMatch(/\S[!?:](\s|$)/u);
    }
    expect(FR['galleries.confirmDelete']).toContain('« {{name}} »');
  });
});
