import { describe, expect, it } from 'vitest';
import { buildGalleryOptions, buildPreset, canExport, canPublish, endOfDayUtc } from '../src/preset.js';
import { joinNames } from '../src/paths.js';
import { loadSettings, readGallerySourceFolders, rememberGallerySource } from '../src/storage.js';
import { FIRST_START_SETTINGS as DEFAULTS } from './harness.jsx';

describe('loading the watermark settings', () => {
  it.each([
    ['nothing stored', null, DEFAULTS],
    ['only an opacity of 40', '{"opacity":40}', { ...DEFAULTS, opacity: 40 }],
    ['text that is not JSON', '{opacity', DEFAULTS],
    ['JSON that is not an object', '[1,2]', DEFAULTS],
    ['fields beyond the eight', '{"kind":"logo","logoPath":"/l.png","extra":1}', { ...DEFAULTS, kind: 'logo', logoPath: '/l.png' }],
    ['out-of-range values, kept as stored', '{"maxDimension":9999,"scale":0}', { ...DEFAULTS, maxDimension: 9999, scale: 0 }],
  ])('%s', (_name, stored, expected) => {
    if (stored !== null) window.localStorage.setItem('orrisdune:watermark-settings', stored);
    const loaded = loadSettings();
    expect(loaded).toEqual(expected);
    expect(Object.keys(loaded)).toEqual(Object.keys(DEFAULTS));
  });
});

describe('gallery source folders', () => {
  it('adds and replaces entries, and survives a map that does not parse', () => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', 'not json');
    expect(readGallerySourceFolders()).toEqual({});
    rememberGallerySource('g1', '/a');
    rememberGallerySource('g2', '/b');
    rememberGallerySource('g1', '/c');
    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({ g1: '/c', g2: '/b' });
  });
});

describe('buildPreset', () => {
  it('turns the default controls into fractions, in the declared order', () => {
    const preset = buildPreset(DEFAULTS);
    expect(JSON.stringify(preset)).toBe(
      '{"content":{"kind":"text","text":"© Your Name"},"position":"bottomRight","opacity":0.7,"scale":0.15,"margin":0.03,"maxDimension":2048}',
    );
  });

  it.each([
    ['blank text', { kind: 'text', text: '  \t ' }, null],
    ['empty text', { kind: 'text', text: '' }, null],
    ['logo without a file', { kind: 'logo', logoPath: null }, null],
  ])('gives no preset for %s', (_name, fields, expected) => {
    expect(buildPreset({ ...DEFAULTS, ...fields })).toBe(expected);
  });

  it('sends the text untrimmed, and only the chosen kind', () => {
    expect(buildPreset({ ...DEFAULTS, text: '  Ann  ', logoPath: '/l.png' }).content).toEqual({ kind: 'text', text: '  Ann  ' });
    expect(buildPreset({ ...DEFAULTS, kind: 'logo', logoPath: '/l.png' }).content).toEqual({ kind: 'logo', path: '/l.png' });
  });

  it('still sends the margin when centred', () => {
    expect(buildPreset({ ...DEFAULTS, position: 'center', margin: 7 })).toMatchObject({ position: 'center', margin: 0.07 });
  });
});

describe('enabling rules', () => {
  const ready = {
    sourceFolder: '/photos',
    images: [{ path: '/photos/a.jpg', fileName: 'a.jpg' }],
    preset: buildPreset(DEFAULTS),
    galleryName: 'Wedding',
    apiKey: 'k',
    publishStatus: 'idle',
  };
  it.each([
    ['everything set', {}, true],
    ['after a finished run', { publishStatus: 'done' }, true],
    ['no folder', { sourceFolder: null }, false],
    ['no images', { images: [] }, false],
    ['no preset', { preset: null }, false],
    ['blank name', { galleryName: '   ' }, false],
    ['blank key', { apiKey: ' ' }, false],
    ['a run under way', { publishStatus: 'running' }, false],
  ])('publish: %s', (_name, change, expected) => {
    expect(canPublish({ ...ready, ...change })).toBe(expected);
  });

  const exportReady = { selectionSourceFolder: '/o', exportFolder: '/e', selections: [{ fileName: 'a.jpg' }], exportStatus: 'idle' };
  it.each([
    ['everything set', {}, true],
    ['no source folder', { selectionSourceFolder: null }, false],
    ['no export folder', { exportFolder: null }, false],
    ['selections not loaded', { selections: null }, false],
    ['no selections', { selections: [] }, false],
    ['an export under way', { exportStatus: 'running' }, false],
  ])('export: %s', (_name, change, expected) => {
    expect(canExport({ ...exportReady, ...change })).toBe(expected);
  });
});

describe('access settings of a new gallery', () => {
  it.each([
    ['winter in Paris', 'Europe/Paris', '2026-01-31', '2026-01-31T22:59:59Z'],
    ['summer in Paris', 'Europe/Paris', '2026-07-14', '2026-07-14T21:59:59Z'],
    ['New York, the next day in UTC', 'America/New_York', '2026-12-31', '2027-01-01T04:59:59Z'],
    ['a day that does not exist', 'UTC', '2026-02-30', null],
    ['a text that is not a day', 'UTC', '31/01/2026', null],
  ])('ends a gallery at the end of the chosen day: %s', (_name, zone, day, expected) => {
    const before = process.env.TZ;
    process.env.TZ = zone;
    try {
      expect(endOfDayUtc(day)).toBe(expected);
    } finally {
      process.env.TZ = before;
    }
  });

  it('gives only the members that are set, and none for a value that cannot be sent', () => {
    expect(buildGalleryOptions({ password: '', endDate: '', selectionLimit: '  ' })).toEqual({});
    expect(buildGalleryOptions({ password: ' ', endDate: '', selectionLimit: ' 12 ' })).toEqual({ password: ' ', selectionLimit: 12 });
    expect(buildGalleryOptions({ password: '', endDate: '2026-02-30', selectionLimit: '' })).toBeNull();
    expect(buildGalleryOptions({ password: '', endDate: '', selectionLimit: '99999999999999999999' })).toBeNull();
  });
});

describe('names of the picks for a photo editor', () => {
  const names = ['IMG_1.jpg', 'IMG_2.JPG', 'IMG_1.png', 'a.b.jpeg', '.hidden.jpg', 'noext'];
  it.each([
    ['comma', 'IMG_1,IMG_2,a.b,.hidden,noext'],
    ['space', 'IMG_1 IMG_2 a.b .hidden noext'],
    ['or', 'IMG_1 OR IMG_2 OR a.b OR .hidden OR noext'],
  ])('joins each stem once, in order, for the %s filter', (format, expected) => {
    expect(joinNames(names, format)).toBe(expected);
  });
});
