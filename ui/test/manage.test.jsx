import { describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { KEY_SETTLE_MS } from '../src/App.jsx';
import {
  byTestId,
  deferred,
  fakeCore,
  nextDialogAnswer,
  platform,
  queryTestId,
  renderPage,
  settle,
  wait,
} from './harness.jsx';

const EXPORT = 'watermark://selection-export-progress';
const PUBLISH = 'watermark://publish-progress';
const SERVER = 'http://127.0.0.1:8787';
const GALLERIES = [
  { id: 'g1', name: 'Wedding', accessToken: 't1', photoCount: 40, selectedCount: 2 },
  { id: 'g2', name: 'Portraits', accessToken: 't2', photoCount: 5, selectedCount: 0 },
];
const picks = (...names) => names.map((fileName) => ({ fileName }));

async function managePage(commands = {}) {
  const core = fakeCore({ load_api_key: () => 'key', list_galleries: () => GALLERIES, ...commands });
  await renderPage();
  fireEvent.click(byTestId('tab-manage'));
  return core;
}

// Starts a run on the Create tab from `folder` under `name`; the core holds publish_gallery open.
async function publishFrom(folder, name) {
  fireEvent.click(byTestId('tab-create'));
  nextDialogAnswer(folder);
  fireEvent.click(byTestId('pick-source'));
  await settle();
  fireEvent.change(byTestId('gallery-name'), { target: { value: name } });
  fireEvent.click(byTestId('publish'));
  await settle();
}

// A core with a key, the two galleries, a folder of one photo and a run that never answers.
const publishingCore = (commands = {}) =>
  fakeCore({
    load_api_key: () => 'key',
    list_images: ({ folder }) => [{ path: `${folder}/a.jpg`, fileName: 'a.jpg' }],
    list_galleries: () => GALLERIES,
    fetch_selections: () => picks(),
    publish_gallery: () => new Promise(() => {}),
    ...commands,
  });

const row = (id) => screen.getAllByTestId('gallery-row').find((r) => r.dataset.galleryId === id);
const view = async (id) => {
  fireEvent.click(within(row(id)).getByTestId('gallery-view'));
  await settle();
};

describe('galleries card', () => {
  it('requests nothing and shows no list without an API key', async () => {
    const core = fakeCore();
    await renderPage();
    fireEvent.click(byTestId('tab-manage'));
    expect(byTestId('galleries-refresh').disabled).toBe(true);
    expect(core.callsOf('list_galleries')).toEqual([]);
    expect(queryTestId('galleries-empty')).toBeNull();
    expect(byTestId('selections-refresh').disabled).toBe(true);
  });

  it('lists the galleries with their counts', async () => {
    await managePage();
    expect(screen.getAllByTestId('gallery-row')).toHaveLength(2);
    expect(row('g1').textContent).toContain('Wedding');
    expect(row('g1').textContent).toContain('2/40 selected');
    expect(within(row('g1')).getByTestId('gallery-view').textContent).toBe('View selections');
  });

  it('says an account has no gallery yet', async () => {
    await managePage({ list_galleries: () => [] });
    expect(byTestId('galleries-empty').textContent).toBe('No gallery published yet.');
  });

  it('keeps the list of the newest refresh when an older one answers after it', async () => {
    const startup = deferred();
    const published = { id: 'g7', name: 'New one', accessToken: 't7', photoCount: 1, selectedCount: 0 };
    let requests = 0;
    const core = publishingCore({
      list_galleries: () => (++requests === 1 ? startup.promise : [published, ...GALLERIES]),
    });
    await renderPage();
    await publishFrom('/shoot', 'New one');
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g7', url: `${SERVER}/g/t7` });
    await settle();
    await act(async () => startup.resolve(GALLERIES));
    await settle();
    fireEvent.click(byTestId('tab-manage'));
    expect(screen.getAllByTestId('gallery-row').map((r) => r.dataset.galleryId)).toEqual(['g7', 'g1', 'g2']);
    expect(byTestId('galleries-refresh').textContent).toBe('Refresh list');
  });

  it('keeps the previous list when a refresh fails', async () => {
    let fail = false;
    await managePage({
      list_galleries: () => {
        if (fail) throw { code: 'galleriesFetchFailed', detail: 'HTTP 502 Bad Gateway' };
        return GALLERIES;
      },
    });
    fail = true;
    fireEvent.click(byTestId('galleries-refresh'));
    expect(byTestId('galleries-refresh').textContent).toBe('Loading…');
    await settle();
    expect(byTestId('galleries-error').textContent).toBe('Could not fetch your galleries (HTTP 502 Bad Gateway)');
    expect(screen.getAllByTestId('gallery-row')).toHaveLength(2);
    expect(byTestId('galleries-refresh').textContent).toBe('Refresh list');
  });
});

describe('deleting a gallery', () => {
  it('sends nothing when the confirmation is declined', async () => {
    const core = await managePage();
    platform.confirmAction.mockReturnValueOnce(false);
    fireEvent.click(within(row('g1')).getByTestId('gallery-delete'));
    await settle();
    expect(platform.confirmAction).toHaveBeenCalledWith(
      'Permanently delete gallery "Wedding" and all its photos? This can\'t be undone.',
    );
    expect(core.callsOf('delete_gallery')).toEqual([]);
    expect(within(row('g1')).getByTestId('gallery-delete').textContent).toBe('Delete');
  });

  it('clears the active gallery it deletes, refreshes the list and keeps its folder entry', async () => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":"/orig"}');
    const del = deferred();
    let list = GALLERIES;
    const core = await managePage({
      list_galleries: () => list,
      fetch_selections: () => picks('a.jpg'),
      delete_gallery: () => del.promise,
    });
    await view('g1');
    expect(byTestId('selections-source-path').textContent).toBe('/orig');
    fireEvent.click(within(row('g1')).getByTestId('gallery-delete'));
    await settle();
    expect(core.callsOf('delete_gallery')).toEqual([{ serverUrl: SERVER, galleryId: 'g1', apiKey: 'key' }]);
    const button = within(row('g1')).getByTestId('gallery-delete');
    expect([button.textContent, button.disabled]).toEqual(['Deleting…', true]);
    expect(within(row('g2')).getByTestId('gallery-delete').disabled).toBe(false);

    list = GALLERIES.slice(1);
    await act(async () => del.resolve(null));
    await settle();
    expect(queryTestId('active-gallery')).toBeNull();
    expect(queryTestId('selections-pick-source')).toBeNull();
    expect(queryTestId('export')).toBeNull();
    expect(byTestId('selections-refresh').disabled).toBe(true);
    expect(screen.getAllByTestId('gallery-row')).toHaveLength(1);
    expect(core.callsOf('list_galleries')).toHaveLength(2);
    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({ g1: '/orig' });
  });

  it('shows a failed deletion and leaves the gallery in place', async () => {
    await managePage({
      delete_gallery: () => {
        throw { code: 'galleryDeleteFailed', detail: 'HTTP 404 Not Found' };
      },
    });
    fireEvent.click(within(row('g2')).getByTestId('gallery-delete'));
    await settle();
    expect(byTestId('delete-error').textContent).toBe('Could not delete the gallery (HTTP 404 Not Found)');
    expect(within(row('g2')).getByTestId('gallery-delete').textContent).toBe('Delete');
  });
});

describe('client selections', () => {
  it('fetches the selections of a viewed gallery and marks its row', async () => {
    const core = await managePage({ fetch_selections: () => picks('a.jpg', 'b.jpg') });
    await view('g1');
    expect(core.callsOf('fetch_selections')).toEqual([{ serverUrl: SERVER, galleryId: 'g1', apiKey: 'key' }]);
    expect(byTestId('active-gallery').textContent).toBe(`Gallery: Wedding — ${SERVER}/g/t1`);
    const viewButton = within(row('g1')).getByTestId('gallery-view');
    expect([viewButton.textContent, viewButton.className]).toEqual(['Shown below', 'primary']);
    expect(byTestId('selections-count').textContent).toBe('2 photos selected');
    // Never published from here: no folder known, so nothing can be exported yet.
    expect(byTestId('selections-source-path').textContent).toBe('No folder chosen');
    expect(byTestId('export').disabled).toBe(true);
  });

  it('empties the card without fetching when the active gallery is viewed again', async () => {
    const core = await managePage({ fetch_selections: () => picks('a.jpg') });
    await view('g1');
    await view('g1');
    expect(core.callsOf('fetch_selections')).toHaveLength(1);
    expect(queryTestId('selections-count')).toBeNull();
    fireEvent.click(byTestId('selections-refresh'));
    await settle();
    expect(core.callsOf('fetch_selections')).toHaveLength(2);
    expect(byTestId('selections-count').textContent).toBe('1 photo selected');
  });

  it('shows no export controls for a gallery without selected photos', async () => {
    await managePage();
    await view('g2');
    expect(byTestId('selections-count').textContent).toBe('0 photos selected');
    expect(queryTestId('pick-export-folder')).toBeNull();
  });

  it('shows no folder for a gallery whose stored entry is not a path', async () => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":{"path":"/x"},"g2":5}');
    await managePage({ fetch_selections: () => picks('a.jpg') });
    for (const id of ['g1', 'g2']) {
      await view(id);
      expect(byTestId('selections-source-path').textContent).toBe('No folder chosen');
      expect(byTestId('selections-count').textContent).toBe('1 photo selected');
    }
  });

  it('drops the answer for a gallery that is no longer shown', async () => {
    const slow = deferred();
    await managePage({ fetch_selections: ({ galleryId }) => (galleryId === 'g1' ? slow.promise : picks('x.jpg')) });
    await view('g1');
    await view('g2');
    await act(async () => slow.resolve(picks('a.jpg', 'b.jpg', 'c.jpg')));
    await settle();
    expect(byTestId('selections-count').textContent).toBe('1 photo selected');
  });

  it('keeps the previous selections when a refresh fails', async () => {
    let fail = false;
    await managePage({
      fetch_selections: () => {
        if (fail) throw { code: 'unauthorized' };
        return picks('a.jpg');
      },
    });
    await view('g1');
    fail = true;
    fireEvent.click(byTestId('selections-refresh'));
    await settle();
    expect(byTestId('selections-error').textContent).toBe('Invalid or missing API key');
    expect(byTestId('selections-count').textContent).toBe('1 photo selected');
  });

  it('exports the selections and logs each file', async () => {
    const run = deferred();
    window.localStorage.setItem('orrisdune:last-selection-output-dir', '/exports');
    const names = ['1.jpg', '2.jpg', '3.jpg', '4.jpg', '5.jpg'];
    const core = await managePage({ fetch_selections: () => picks(...names), export_selected: () => run.promise });
    await view('g1');
    nextDialogAnswer('/originals');
    fireEvent.click(byTestId('selections-pick-source'));
    await settle();
    expect(platform.openDialog).toHaveBeenLastCalledWith({ directory: true, defaultPath: null });
    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({ g1: '/originals' });
    expect(byTestId('export').disabled).toBe(true);

    nextDialogAnswer('/exports/wedding');
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    expect(platform.openDialog).toHaveBeenLastCalledWith({ directory: true, defaultPath: '/exports' });
    expect(window.localStorage.getItem('orrisdune:last-selection-output-dir')).toBe('/exports/wedding');

    fireEvent.click(byTestId('export'));
    await settle();
    expect(core.callsOf('export_selected')).toEqual([
      { sourceFolder: '/originals', outputFolder: '/exports/wedding', fileNames: names },
    ]);
    // The row shows at once, before any event.
    expect(byTestId('export-progress').textContent).toBe('0/5');
    expect(byTestId('export').textContent).toBe('Exporting…');

    await core.emit(EXPORT, { status: 'started', total: 5 });
    for (const [i, fileName] of names.entries()) {
      const event = fileName === '3.jpg'
        ? { status: 'fileFailed', index: i + 1, total: 5, fileName, error: { code: 'sourcePhotoMissing', fileName } }
        : { status: 'fileDone', index: i + 1, total: 5, fileName };
      await core.emit(EXPORT, event);
    }
    await core.emit(EXPORT, { status: 'finished', succeeded: 4, failed: 1 });
    await act(async () => run.resolve(null));
    const lines = [...byTestId('export-log').children].map((l) => l.textContent);
    expect(lines).toEqual([
      '✓ 1.jpg',
      '✓ 2.jpg',
      '✗ 3.jpg — Photo not found in the source folder: 3.jpg',
      '✓ 4.jpg',
      '✓ 5.jpg',
      'Done: 4 exported, 1 failed.',
    ]);
    expect(byTestId('export-progress').textContent).toBe('5/5');
    expect(byTestId('export').disabled).toBe(false);

    // Another gallery forgets the export folder, the dialog still starts in the remembered one.
    await view('g2');
    await view('g1');
    expect(byTestId('export-folder-path').textContent).toBe('No folder chosen');
    expect(queryTestId('export-log')).toBeNull();
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    expect(platform.openDialog).toHaveBeenLastCalledWith({ directory: true, defaultPath: '/exports/wedding' });
  });

  it('shows a failed export call and ends the run', async () => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":"/o"}');
    await managePage({
      fetch_selections: () => picks('a.jpg'),
      export_selected: () => {
        throw { code: 'outputDirUnavailable', path: '/ro', detail: 'Read-only file system (os error 30)' };
      },
    });
    await view('g1');
    nextDialogAnswer('/ro');
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    fireEvent.click(byTestId('export'));
    await settle();
    expect(byTestId('export-error').textContent).toBe(
      'Could not create output folder /ro (Read-only file system (os error 30))',
    );
    expect(byTestId('export').textContent).toBe('Export selected originals');
  });
});

describe('take-over of a published gallery', () => {
  it('makes the new gallery active, remembers its folder and fetches its selections', async () => {
    const core = publishingCore();
    await renderPage();
    await publishFrom('/shoot', 'New one');
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g7', url: `${SERVER}/g/t7` });
    await settle();

    expect(core.callsOf('list_galleries')).toHaveLength(2);
    expect(core.callsOf('fetch_selections')).toEqual([{ serverUrl: SERVER, galleryId: 'g7', apiKey: 'key' }]);
    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({ g7: '/shoot' });

    fireEvent.click(byTestId('tab-manage'));
    expect(byTestId('active-gallery').textContent).toBe(`Gallery: New one — ${SERVER}/g/t7`);
    expect(byTestId('selections-source-path').textContent).toBe('/shoot');
    expect(byTestId('selections-count').textContent).toBe('0 photos selected');
  });

  it('resets the selection card when a publish starts', async () => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":"/o"}');
    await managePage({ fetch_selections: () => picks('a.jpg'), list_images: () => [{ path: '/p/a.jpg', fileName: 'a.jpg' }] });
    await view('g1');
    nextDialogAnswer('/out');
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    expect(byTestId('export-folder-path').textContent).toBe('/out');

    fireEvent.click(byTestId('tab-create'));
    nextDialogAnswer('/p');
    fireEvent.click(byTestId('pick-source'));
    await settle();
    fireEvent.change(byTestId('gallery-name'), { target: { value: 'G' } });
    fireEvent.click(byTestId('publish'));
    await settle();
    fireEvent.click(byTestId('tab-manage'));
    expect(queryTestId('selections-count')).toBeNull();
    expect(queryTestId('export-folder-path')).toBeNull();
    expect(byTestId('active-gallery').textContent).toContain('Wedding');
  });

  it('records the gallery with the folder and name it was published from, whatever changes during the run', async () => {
    const core = publishingCore();
    await renderPage();
    await publishFrom('/shoot', 'New one');
    nextDialogAnswer('/other');
    fireEvent.click(byTestId('pick-source'));
    await settle();
    fireEvent.change(byTestId('gallery-name'), { target: { value: 'Renamed' } });
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g7', url: `${SERVER}/g/t7` });
    await settle();
    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({ g7: '/shoot' });
    fireEvent.click(byTestId('tab-manage'));
    expect(byTestId('active-gallery').textContent).toBe(`Gallery: New one — ${SERVER}/g/t7`);
    expect(byTestId('selections-source-path').textContent).toBe('/shoot');
  });

  it('records a folder chosen while a run ends for the gallery its dialog was opened for', async () => {
    const dialog = deferred();
    const core = publishingCore({ fetch_selections: () => picks('a.jpg') });
    await renderPage();
    await publishFrom('/shoot', 'New one');
    fireEvent.click(byTestId('tab-manage'));
    await view('g1');
    platform.openDialog.mockReturnValueOnce(dialog.promise);
    fireEvent.click(byTestId('selections-pick-source'));
    await settle();
    await core.emit(PUBLISH, { status: 'finished', galleryId: 'g7', url: `${SERVER}/g/t7` });
    await act(async () => dialog.resolve('/wedding'));
    await settle();

    expect(JSON.parse(window.localStorage.getItem('orrisdune:gallery-source-folders'))).toEqual({
      g7: '/shoot',
      g1: '/wedding',
    });
    expect(byTestId('active-gallery').textContent).toContain('New one');
    expect(byTestId('selections-source-path').textContent).toBe('/shoot');
    nextDialogAnswer('/out');
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    fireEvent.click(byTestId('export'));
    await settle();
    expect(core.callsOf('export_selected')).toEqual([{ sourceFolder: '/shoot', outputFolder: '/out', fileNames: ['a.jpg'] }]);

    await view('g1');
    expect(byTestId('selections-source-path').textContent).toBe('/wedding');
  });
});

// The Manage tab of a gallery whose originals are in /o, with an export folder chosen.
async function readyToExport(commands = {}) {
  window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":"/o"}');
  const core = await managePage({ fetch_selections: () => picks('A.jpg', 'B.jpg'), ...commands });
  await view('g1');
  nextDialogAnswer('/out');
  fireEvent.click(byTestId('pick-export-folder'));
  await settle();
  return core;
}

describe('RAW files and sidecars of the picks', () => {
  it('is off at first, and asks for them once turned on, remembered for the next start', async () => {
    const core = await readyToExport();
    expect(byTestId('export-with-siblings').checked).toBe(false);
    expect(byTestId('export-with-siblings').closest('label').textContent).toBe('Also copy RAW files and sidecars');
    fireEvent.click(byTestId('export-with-siblings'));
    fireEvent.click(byTestId('export'));
    await settle();
    expect(core.callsOf('export_selected')).toEqual([
      { sourceFolder: '/o', outputFolder: '/out', fileNames: ['A.jpg', 'B.jpg'], withSiblings: true },
    ]);
    expect(window.localStorage.getItem('orrisdune:export-with-siblings')).toBe('true');

    cleanup();
    const again = await readyToExport();
    expect(byTestId('export-with-siblings').checked).toBe(true);
    fireEvent.click(byTestId('export-with-siblings'));
    fireEvent.click(byTestId('export'));
    await settle();
    expect(again.callsOf('export_selected')[0]).not.toHaveProperty('withSiblings');
    expect(window.localStorage.getItem('orrisdune:export-with-siblings')).toBe('false');
  });

  it.each([
    ['en', 'Done: 12 exported (+12 RAW, +12 sidecars), 0 failed.'],
    ['fr', 'Terminé : 12 exportées (+12 RAW, +12 annexes), 0 échouées.'],
  ])('counts them apart in the last line (%s)', async (language, line) => {
    window.localStorage.setItem('orrisdune:gallery-source-folders', '{"g1":"/o"}');
    const core = fakeCore({ load_api_key: () => 'key', list_galleries: () => GALLERIES, fetch_selections: () => picks('A.jpg') });
    await renderPage({ language });
    fireEvent.click(byTestId('tab-manage'));
    await view('g1');
    nextDialogAnswer('/out');
    fireEvent.click(byTestId('pick-export-folder'));
    await settle();
    fireEvent.click(byTestId('export-with-siblings'));
    fireEvent.click(byTestId('export'));
    await settle();
    await core.emit(EXPORT, { status: 'started', total: 1 });
    await core.emit(EXPORT, { status: 'fileDone', index: 1, total: 1, fileName: 'A.CR3' });
    await core.emit(EXPORT, { status: 'finished', succeeded: 12, failed: 0, raw: 12, sidecars: 12 });
    expect([...byTestId('export-log').children].map((l) => l.textContent)).toEqual(['✓ A.CR3', line]);
  });
});

describe('names of the picks', () => {
  it.each([
    ['comma', 'IMG_1,IMG_2'],
    ['space', 'IMG_1 IMG_2'],
    ['or', 'IMG_1 OR IMG_2'],
  ])('copies them for the %s filter in one click and says so', async (format, text) => {
    await managePage({ fetch_selections: () => picks('IMG_1.jpg', 'IMG_2.jpg') });
    await view('g1');
    fireEvent.click(byTestId(`copy-names-${format}`));
    await settle();
    expect(platform.copyText).toHaveBeenCalledWith(text);
    expect(byTestId(`copy-names-${format}`).textContent).toBe('Copied!');
    const others = ['comma', 'space', 'or'].filter((f) => f !== format);
    for (const other of others) expect(byTestId(`copy-names-${other}`).textContent).not.toBe('Copied!');
    // A new list of picks is not the one that was copied.
    fireEvent.click(byTestId('selections-refresh'));
    await settle();
    expect(byTestId(`copy-names-${format}`).textContent).not.toBe('Copied!');
  });

  it('says nothing when the clipboard refuses', async () => {
    await managePage({ fetch_selections: () => picks('a.jpg') });
    await view('g1');
    platform.copyText.mockRejectedValueOnce(new Error('denied'));
    fireEvent.click(byTestId('copy-names-comma'));
    await settle();
    expect(byTestId('copy-names-comma').textContent).toBe('Comma-separated (Lightroom)');
  });
});

describe('what the client said', () => {
  const withMembers = [
    { ...GALLERIES[0], submittedAt: '2026-01-31T18:04:05Z', selectionLimit: 30, selectedCount: 12 },
    { ...GALLERIES[1], submittedAt: null, selectionLimit: null },
  ];

  it('shows the day the selection was sent and the picks against the limit', async () => {
    await managePage({ list_galleries: () => withMembers });
    expect(within(row('g1')).getByTestId('gallery-submitted').textContent).toBe(
      'Selection sent on January 31, 2026 at 6:04 PM',
    );
    expect(within(row('g1')).getByTestId('gallery-limit').textContent).toBe('Picks: 12 of 30');
    expect(within(row('g2')).queryByTestId('gallery-submitted')).toBeNull();
    expect(within(row('g2')).queryByTestId('gallery-limit')).toBeNull();
  });

  it('shows them in French', async () => {
    fakeCore({ load_api_key: () => 'key', list_galleries: () => withMembers });
    await renderPage({ language: 'fr' });
    fireEvent.click(byTestId('tab-manage'));
    expect(within(row('g1')).getByTestId('gallery-submitted').textContent).toBe('Sélection envoyée le 31 janvier 2026 à 18:04');
    expect(within(row('g1')).getByTestId('gallery-limit').textContent).toBe('Choix : 12 sur 30');
  });

  it('shows each note beside its photo, and no list when nobody wrote one', async () => {
    let notes = true;
    await managePage({
      fetch_selections: () =>
        notes
          ? [{ fileName: 'a.jpg', note: 'Crop tighter, please' }, { fileName: 'b.jpg', note: '' }, { fileName: 'c.jpg', note: 'B&W' }]
          : [{ fileName: 'a.jpg', note: '' }, { fileName: 'b.jpg' }],
    });
    await view('g1');
    const items = [...byTestId('selection-notes').children].map((li) => [...li.children].map((c) => c.textContent));
    expect(items).toEqual([
      ['a.jpg', 'Crop tighter, please'],
      ['c.jpg', 'B&W'],
    ]);
    notes = false;
    fireEvent.click(byTestId('selections-refresh'));
    await settle();
    expect(queryTestId('selection-notes')).toBeNull();
  });

  it('renders a service without these members exactly as before', async () => {
    await managePage({ fetch_selections: () => picks('a.jpg') });
    await view('g1');
    const before = row('g1').innerHTML;
    expect(within(row('g1')).getByText('2/40 selected')).toBeTruthy();
    expect(row('g1').querySelectorAll('.gallery-info > *')).toHaveLength(2);
    expect(before).not.toContain('Selection sent');
    expect(queryTestId('selection-notes')).toBeNull();
  });
});

describe('the API key on the Manage tab', () => {
  it('loads the list by itself once a first key has been typed, and offers the settings for a refused one', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const core = fakeCore({
        list_galleries: ({ apiKey }) => {
          if (apiKey !== 'good') throw { code: 'unauthorized' };
          return GALLERIES;
        },
      });
      await renderPage();
      fireEvent.click(byTestId('tab-manage'));
      expect(byTestId('galleries-needs-key').textContent).toContain(
        'Refreshing the list needs your API key, entered in Settings.',
      );
      fireEvent.click(byTestId('galleries-needs-key-settings'));
      for (const key of ['b', 'ba', 'bad']) {
        fireEvent.change(byTestId('api-key'), { target: { value: key } });
        await wait(100);
      }
      expect(core.callsOf('list_galleries')).toEqual([]);
      await wait(KEY_SETTLE_MS);
      expect(core.callsOf('list_galleries')).toEqual([{ serverUrl: SERVER, apiKey: 'bad' }]);
      fireEvent.click(byTestId('settings-close'));
      expect(byTestId('galleries-error').textContent).toBe('Invalid or missing API key');
      fireEvent.click(byTestId('galleries-error-settings'));
      fireEvent.change(byTestId('api-key'), { target: { value: 'good' } });
      await wait(KEY_SETTLE_MS);
      expect(screen.getAllByTestId('gallery-row')).toHaveLength(2);
      // Once a list is shown, another key is only used at the next refresh.
      fireEvent.change(byTestId('api-key'), { target: { value: 'other' } });
      await wait(KEY_SETTLE_MS * 2);
      expect(core.callsOf('list_galleries')).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it('does not list twice at start with a stored key', async () => {
    const core = await managePage();
    await new Promise((resolve) => setTimeout(resolve, KEY_SETTLE_MS + 50));
    expect(core.callsOf('list_galleries')).toHaveLength(1);
    expect(queryTestId('galleries-needs-key')).toBeNull();
  });
});
