import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent } from '@testing-library/react';
import { byTestId, deferred, fakeCore, nextDialogAnswer, queryTestId, renderPage, settle, wait } from './harness.jsx';

const photos = (folder, n) => Array.from({ length: n }, (_, i) => ({ path: `${folder}/${i}.jpg`, fileName: `${i}.jpg` }));
const rendered = (tag) => ({ width: 680, height: 453, dataUrl: `data:image/jpeg;base64,${tag}` });
const shown = () => queryTestId('preview-image')?.getAttribute('src') ?? null;

async function chooseSource(path) {
  nextDialogAnswer(path);
  fireEvent.click(byTestId('pick-source'));
  await settle();
}

// The controls are moved on a faked clock, so "150 ms after the last change" is exact.
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('watermark preview', () => {
  it('renders the photo shown with the preset being edited, one photo after another', async () => {
    const core = fakeCore({
      list_images: ({ folder }) => photos(folder, 3),
      preview_watermark: ({ path }) => rendered(path.split('/').pop()),
    });
    await renderPage();
    expect(byTestId('preview-empty').textContent).toBe(
      'Choose a source folder to see the watermark on its photos, as it will be published.',
    );
    await chooseSource('/shoot');
    expect(byTestId('preview-photo').textContent).toBe('1/3 — 0.jpg');
    expect(core.callsOf('preview_watermark')).toEqual([]);
    await wait(150);
    expect(core.callsOf('preview_watermark')).toEqual([
      {
        path: '/shoot/0.jpg',
        preset: {
          content: { kind: 'text', text: '© Your Name' },
          position: 'bottomRight',
          opacity: 0.7,
          scale: 0.15,
          margin: 0.03,
          maxDimension: 2048,
        },
        maxDimension: 680,
      },
    ]);
    const image = byTestId('preview-image');
    expect([image.getAttribute('src'), image.width, image.height]).toEqual(['data:image/jpeg;base64,0.jpg', 680, 453]);
    expect(image.alt).toBe('0.jpg with the watermark');

    expect(byTestId('preview-previous').disabled).toBe(true);
    fireEvent.click(byTestId('preview-next'));
    fireEvent.click(byTestId('preview-next'));
    expect(byTestId('preview-photo').textContent).toBe('3/3 — 2.jpg');
    expect(byTestId('preview-next').disabled).toBe(true);
    await wait(150);
    // The photo passed over within the delay is never rendered.
    expect(core.callsOf('preview_watermark').map((c) => c.path)).toEqual(['/shoot/0.jpg', '/shoot/2.jpg']);
    expect(shown()).toBe('data:image/jpeg;base64,2.jpg');

    fireEvent.click(byTestId('preview-previous'));
    await wait(150);
    expect(shown()).toBe('data:image/jpeg;base64,1.jpg');
    // Another folder starts at its first photo.
    await chooseSource('/other');
    expect(byTestId('preview-photo').textContent).toBe('1/3 — 0.jpg');
    await wait(150);
    expect(core.callsOf('preview_watermark').at(-1).path).toBe('/other/0.jpg');
  });

  it('renders once, 150 ms after the last of a burst of changes, with the last values', async () => {
    const core = fakeCore({ list_images: () => photos('/p', 2), preview_watermark: () => rendered('x') });
    await renderPage();
    await chooseSource('/p');
    await wait(150);
    expect(core.callsOf('preview_watermark')).toHaveLength(1);
    for (const opacity of ['60', '50', '40']) {
      fireEvent.change(byTestId('wm-opacity'), { target: { value: opacity } });
      await wait(100);
    }
    fireEvent.change(byTestId('wm-text'), { target: { value: '© Ann' } });
    await wait(149);
    expect(core.callsOf('preview_watermark')).toHaveLength(1);
    await wait(1);
    const calls = core.callsOf('preview_watermark');
    expect(calls).toHaveLength(2);
    expect(calls[1].preset).toMatchObject({ content: { kind: 'text', text: '© Ann' }, opacity: 0.4 });
    // Back to values already rendered is still a change: it is rendered again.
    fireEvent.change(byTestId('wm-opacity'), { target: { value: '40' } });
    await wait(300);
    expect(core.callsOf('preview_watermark')).toHaveLength(2);
  });

  it.each([
    ['the newer answer first', ['newer', 'older']],
    ['the older answer first', ['older', 'newer']],
  ])('shows only the newest render when answers arrive with %s', async (_name, order) => {
    const answers = { older: deferred(), newer: deferred() };
    const pending = [answers.older, answers.newer];
    fakeCore({ list_images: () => photos('/p', 1), preview_watermark: () => pending.shift().promise });
    await renderPage();
    await chooseSource('/p');
    await wait(150);
    fireEvent.change(byTestId('wm-scale'), { target: { value: '30' } });
    await wait(150);
    expect(pending).toHaveLength(0);
    for (const which of order) {
      await act(async () => answers[which].resolve(rendered(which)));
      await settle();
      // The older render never appears, before or after the newer one.
      expect(shown()).toBe(order.indexOf('newer') <= order.indexOf(which) ? 'data:image/jpeg;base64,newer' : null);
    }
  });

  it('drops a render that answers after the settings changed, before the next one is asked for', async () => {
    const older = deferred();
    let calls = 0;
    fakeCore({
      list_images: () => photos('/p', 1),
      preview_watermark: () => (++calls === 1 ? older.promise : rendered('newer')),
    });
    await renderPage();
    await chooseSource('/p');
    await wait(150);
    fireEvent.change(byTestId('wm-margin'), { target: { value: '8' } });
    await act(async () => older.resolve(rendered('older')));
    await settle();
    expect(shown()).toBeNull();
    await wait(150);
    expect(shown()).toBe('data:image/jpeg;base64,newer');
  });

  it('shows a failed render in the usual words, and clears it with the next render', async () => {
    const core = fakeCore({
      list_images: () => photos('/p', 2),
      preview_watermark: ({ path }) => {
        if (path === '/p/0.jpg') throw { code: 'imageDecodeFailed', path, detail: 'not a JPEG file' };
        return rendered('ok');
      },
    });
    await renderPage();
    await chooseSource('/p');
    await wait(150);
    expect(byTestId('preview-error').textContent).toBe('Could not read image /p/0.jpg (not a JPEG file)');
    expect(shown()).toBeNull();
    fireEvent.click(byTestId('preview-next'));
    await wait(150);
    expect(queryTestId('preview-error')).toBeNull();
    expect(shown()).toBe('data:image/jpeg;base64,ok');
    expect(core.callsOf('preview_watermark')).toHaveLength(2);
  });

  it('asks for nothing while the watermark is incomplete, and says what is missing', async () => {
    const core = fakeCore({ list_images: () => photos('/p', 1) });
    await renderPage();
    await chooseSource('/p');
    fireEvent.change(byTestId('wm-text'), { target: { value: '  ' } });
    await wait(500);
    expect(core.callsOf('preview_watermark')).toEqual([]);
    expect(byTestId('preview-incomplete').textContent).toBe('Type a watermark text or choose a logo to see the preview.');
    fireEvent.click(byTestId('wm-kind-logo'));
    await wait(500);
    expect(core.callsOf('preview_watermark')).toEqual([]);
  });

  it('shows the French texts', async () => {
    fakeCore({ list_images: () => photos('/p', 2) });
    await renderPage({ language: 'fr' });
    expect(byTestId('preview-empty').textContent).toBe(
      "Choisissez un dossier source pour voir le filigrane sur ses photos, tel qu'il sera publié.",
    );
    await chooseSource('/p');
    expect(byTestId('preview-next').textContent).toBe('Suivante →');
  });
});

describe('watermark text of a first start', () => {
  it.each([
    ['en', null, '© Your Name'],
    ['fr', null, '© Ton Nom'],
    ['en', '{"text":"© Ton Nom","opacity":40}', '© Ton Nom'],
    ['fr', '{"text":"© Studio Lune"}', '© Studio Lune'],
  ])('in a %s page with %s stored is %s, and is stored', async (language, stored, expected) => {
    if (stored !== null) window.localStorage.setItem('orrisdune:watermark-settings', stored);
    fakeCore();
    await renderPage({ language });
    expect(byTestId('wm-text').value).toBe(expected);
    expect(JSON.parse(window.localStorage.getItem('orrisdune:watermark-settings')).text).toBe(expected);
  });
});
