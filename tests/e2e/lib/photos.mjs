// Photos made for the tests: real files of each format, with distinct content.
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { run } from './env.mjs';

// Debian's ImageMagick 6 lives at /usr/bin/convert; cwebp (package webp) writes WebP.
const CONVERT = '/usr/bin/convert';

function plasma(path, seed, size = '960x640') {
  run(CONVERT, ['-seed', String(seed), '-size', size, 'plasma:fractal', '-blur', '0x1', path]);
}

// Six photos: JPEG, PNG, WebP, TIFF, BMP and a JPEG whose name is in upper case.
export function makeSixPhotos(dir) {
  mkdirSync(dir, { recursive: true });
  const names = ['beach.jpg', 'city.png', 'forest.webp', 'harbour.tiff', 'meadow.bmp', 'SUNSET.JPG'];
  names.forEach((name, i) => {
    const path = join(dir, name);
    if (name.endsWith('.webp')) {
      const png = join(dir, '.forest-source.png');
      plasma(png, 100 + i);
      run('cwebp', ['-quiet', '-q', '85', png, '-o', path]);
      run('rm', ['-f', png]);
    } else if (name.endsWith('.JPG')) {
      plasma(join(dir, 'tmp-sunset.jpg'), 100 + i);
      run('mv', [join(dir, 'tmp-sunset.jpg'), path]);
    } else {
      plasma(path, 100 + i);
    }
  });
  return names;
}

// The RAW files and sidecars a RAW+JPEG shooter keeps beside the six photos (random bytes:
// they are copied, never read), in the forms a camera or an editor names them: the stem with
// a RAW or .xmp extension in any letter case, or the whole name with .xmp added. Returns
// each photo's siblings; the decoys beside them belong to none of the photos.
export function makeSiblings(dir) {
  const siblings = {
    'beach.jpg': [['beach.CR2', 'raw'], ['beach.xmp', 'sidecar']],
    'city.png': [['city.nef', 'raw'], ['city.png.xmp', 'sidecar']],
    'forest.webp': [['forest.ARW', 'raw'], ['forest.XMP', 'sidecar']],
    'harbour.tiff': [['harbour.dng', 'raw'], ['harbour.tiff.XMP', 'sidecar']],
    'meadow.bmp': [['meadow.Raf', 'raw']],
    'SUNSET.JPG': [['SUNSET.CR3', 'raw'], ['SUNSET.NEF', 'raw'], ['SUNSET.JPG.xmp', 'sidecar']],
  };
  const decoys = ['beachfront.CR2', 'city.txt', 'notes.xmp'];
  const names = [...Object.values(siblings).flat().map(([name]) => name), ...decoys];
  names.forEach((name, i) => writeFileSync(join(dir, name), randomBytes(4096 + i * 997)));
  return Object.fromEntries(
    Object.entries(siblings).map(([photo, list]) => [photo, list.map(([name, kind]) => ({ name, kind }))]),
  );
}

// A folder whose third photo (in listing order) is a JPEG cut short.
export function makeFolderWithCorruptPhoto(dir) {
  mkdirSync(dir, { recursive: true });
  plasma(join(dir, 'a-first.jpg'), 1);
  plasma(join(dir, 'b-second.jpg'), 2);
  writeFileSync(join(dir, 'c-broken.jpg'), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a]));
  plasma(join(dir, 'd-fourth.jpg'), 4);
  return ['a-first.jpg', 'b-second.jpg', 'c-broken.jpg', 'd-fourth.jpg'];
}

// Large photos, so that a publishing run lasts long enough to stop the service in its middle.
export function makeLargePhotos(dir, count) {
  mkdirSync(dir, { recursive: true });
  const names = [];
  for (let i = 0; i < count; i++) {
    const name = `large-${String(i + 1).padStart(2, '0')}.png`;
    plasma(join(dir, name), 500 + i, '3000x2000');
    names.push(name);
  }
  return names;
}
