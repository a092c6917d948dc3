import { describe, expect, it } from 'vitest';
import { createI18n, detectLanguage } from '../src/i18n/index.js';
import { describeError } from '../src/errors.js';
import { parentFolder } from '../src/paths.js';

describe('language choice', () => {
  it.each([
    ['stored "en" wins over French preferences', 'en', ['fr-FR', 'fr'], 'fr', 'en'],
    ['fr-FR alone gives French', null, ['fr-FR'], 'fr-FR', 'fr'],
    ['de-DE gives English', null, ['de-DE'], 'de-DE', 'en'],
    ['an exact match anywhere beats a language part', null, ['fr-CA', 'en'], 'fr-CA', 'en'],
    ['a stored value that is not supported is passed over', 'de', ['fr'], 'fr', 'fr'],
    ['no preference at all falls back to English', null, [], '', 'en'],
    ['the list goes before the single preferred language', null, ['de-DE', 'en-GB'], 'fr-FR', 'en'],
    ['the single preferred language is used after an unusable list', null, [null, 'de'], 'fr-BE', 'fr'],
    ['an exact single preferred language beats a language part in the list', null, ['fr-CA'], 'en', 'en'],
  ])('%s', (_name, stored, languages, language, expected) => {
    if (stored !== null) window.localStorage.setItem('orrisdune:lang', stored);
    expect(detectLanguage({ languages, language })).toBe(expected);
    expect(window.localStorage.getItem('orrisdune:lang')).toBe(expected);
  });
});

describe('text lookup', () => {
  const en = createI18n('en');
  const fr = createI18n('fr');

  it.each([
    ['en', 0, '0 images detected'],
    ['en', 1, '1 image detected'],
    ['en', 2, '2 images detected'],
    ['fr', 0, '0 image détectée'],
    ['fr', 1, '1 image détectée'],
    ['fr', 2, '2 images détectées'],
    // French "many" has no text of its own: the English form is used.
    ['fr', 1000000, '1000000 images detected'],
  ])('%s, count %i: "%s"', (language, count, expected) => {
    const i18n = { en, fr }[language];
    expect(i18n.t('folders.imagesDetected', { count })).toBe(expected);
  });

  it('keeps a placeholder that gets no value, braces included', () => {
    expect(en.t('selections.logFinished', { succeeded: 4 })).toBe('Done: 4 exported, {{failed}} failed.');
  });

  it.each([
    ['markup', '<b>Ann & "Bo"</b>', 'Gallery: <b>Ann & "Bo"</b>'],
    // Patterns that a string replacement would read as references to the match.
    ['replacement patterns', "$& $1 $$ $' $`", "Gallery: $& $1 $$ $' $`"],
    ['a placeholder of its own', '{{name}} & {{total}}', 'Gallery: {{name}} & {{total}}'],
    ['a number', 1000000, 'Gallery: 1000000'],
  ])('inserts %s exactly as given', (_name, name, expected) => {
    expect(en.t('selections.activeGallery', { name })).toBe(expected);
  });

  it('shows a key that no language has', () => {
    expect(fr.t('publish.nothingHere')).toBe('publish.nothingHere');
  });
});

describe('describeError', () => {
  const en = createI18n('en');
  const fr = createI18n('fr');
  it.each([
    ['a known code with its fields', { code: 'photoUploadFailed', fileName: 'a.jpg', detail: 'HTTP 500 Internal Server Error' }, 'Failed to upload a.jpg (HTTP 500 Internal Server Error)'],
    ['unauthorized whatever its fields', { code: 'unauthorized', detail: 'HTTP 401 Unauthorized' }, 'Invalid or missing API key'],
    ['an unknown code', { code: 'somethingNew', detail: 'x' }, 'Unexpected error: {"code":"somethingNew","detail":"x"}'],
    ['a plain text from the bridge', 'Command nope not found', 'Unexpected error: Command nope not found'],
    ['a text that looks like a placeholder', 'bad {{path}}', 'Unexpected error: bad {{path}}'],
    ['an Error', new Error('boom'), 'Unexpected error: Error: boom'],
    ['nothing', undefined, 'Unexpected error: undefined'],
  ])('%s', (_name, error, expected) => {
    expect(describeError(en.t, error)).toBe(expected);
  });

  it('uses the page language and the error fields as placeholder values', () => {
    expect(describeError(fr.t, { code: 'notADirectory', path: '/tmp/x' })).toBe("/tmp/x n'est pas un dossier valide");
    expect(describeError(fr.t, { code: 'sourcePhotoMissing', fileName: 'b.png' })).toBe(
      'Photo introuvable dans le dossier source : b.png',
    );
  });
});

describe('parentFolder', () => {
  it.each([
    ['/home/ann/logos/mark.png', '/home/ann/logos'],
    ['D:\\logos\\mark.png', 'D:\\logos'],
    ['mark.png', 'mark.png'],
    ['/mark.png', '/mark.png'],
    ['/home/ann\\odd/mark.png', '/home/ann\\odd'],
  ])('%s gives %s', (path, folder) => {
    expect(parentFolder(path)).toBe(folder);
  });
});
