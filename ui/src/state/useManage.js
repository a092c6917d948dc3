import { useCallback, useEffect, useRef, useState } from 'react';
import { SERVICE_URL, galleryLink } from '../config.js';
import { describeError } from '../errors.js';
import { confirmAction, copyText, invoke, openDialog } from '../platform.js';
import { isBlank, joinNames } from '../paths.js';
import { canExport } from '../preset.js';
import {
  gallerySourceFolder,
  readExportWithSiblings,
  rememberExportWithSiblings,
  rememberGallerySource,
} from '../storage.js';
import { useLatest } from './useLatest.js';

const NO_PROGRESS = { done: 0, total: 0 };

// State and actions of the Manage tab.
export function useManage({ t, apiKey, remembered, remember }) {
  const [galleries, setGalleries] = useState(null);
  const [galleriesLoading, setGalleriesLoading] = useState(false);
  const [galleriesError, setGalleriesError] = useState(null);
  const [deletingGalleryId, setDeletingGalleryId] = useState(null);
  const [deleteError, setDeleteError] = useState(null);
  const [activeGalleryId, setActiveGalleryId] = useState(null);
  const [activeGalleryName, setActiveGalleryName] = useState(null);
  const [activeGalleryUrl, setActiveGalleryUrl] = useState(null);
  const [selectionSourceFolder, setSelectionSourceFolder] = useState(null);
  const [selections, setSelections] = useState(null);
  const [selectionsLoading, setSelectionsLoading] = useState(false);
  const [selectionsError, setSelectionsError] = useState(null);
  const [exportFolder, setExportFolder] = useState(null);
  const [exportStatus, setExportStatus] = useState('idle');
  const [exportProgress, setExportProgress] = useState(NO_PROGRESS);
  const [exportLog, setExportLog] = useState([]);
  const [exportError, setExportError] = useState(null);
  const [withSiblings, setWithSiblingsState] = useState(readExportWithSiblings);
  const [namesCopied, setNamesCopied] = useState(null);

  const latest = useLatest({ apiKey, activeGalleryId });
  const selectionsRequest = useRef(0);
  const galleriesRequest = useRef(0);

  const resetSelectionCard = useCallback(() => {
    selectionsRequest.current += 1;
    setSelections(null);
    setSelectionsError(null);
    setSelectionsLoading(false);
    setExportFolder(null);
    setExportStatus('idle');
    setExportProgress(NO_PROGRESS);
    setExportLog([]);
    setExportError(null);
    setNamesCopied(null);
  }, []);

  // `key` lets the start-up refresh run before the taken-over key has reached the state.
  // Refreshes overlap (start-up, after a run, after a deletion); only the answer to the newest
  // one is shown, so a slow older list cannot hide a gallery just published.
  const refreshGalleries = useCallback(async (key = latest.current.apiKey) => {
    if (isBlank(key)) return;
    const request = ++galleriesRequest.current;
    setGalleriesLoading(true);
    setGalleriesError(null);
    try {
      const list = await invoke('list_galleries', { serverUrl: SERVICE_URL, apiKey: key });
      if (request === galleriesRequest.current) setGalleries(Array.isArray(list) ? list : []);
    } catch (error) {
      if (request === galleriesRequest.current) setGalleriesError(error);
    } finally {
      if (request === galleriesRequest.current) setGalleriesLoading(false);
    }
  }, [latest]);

  const loadSelections = useCallback(async () => {
    const { activeGalleryId: galleryId, apiKey: key } = latest.current;
    if (galleryId == null) return;
    // An answer for a gallery that is no longer shown, or overtaken by a newer request, is dropped.
    const request = ++selectionsRequest.current;
    setSelectionsLoading(true);
    setSelectionsError(null);
    try {
      const list = await invoke('fetch_selections', { serverUrl: SERVICE_URL, galleryId, apiKey: key });
      if (request === selectionsRequest.current) {
        setSelections(Array.isArray(list) ? list : []);
        setNamesCopied(null);
      }
    } catch (error) {
      if (request === selectionsRequest.current) setSelectionsError(error);
    } finally {
      if (request === selectionsRequest.current) setSelectionsLoading(false);
    }
  }, [latest]);

  // A new active gallery brings its selections; viewing the active one again fetches nothing.
  useEffect(() => {
    if (activeGalleryId != null) loadSelections();
  }, [activeGalleryId, loadSelections]);

  const viewGallery = (gallery) => {
    setActiveGalleryId(gallery.id);
    setActiveGalleryName(gallery.name);
    setActiveGalleryUrl(galleryLink(gallery.accessToken));
    setSelectionSourceFolder(gallerySourceFolder(gallery.id));
    resetSelectionCard();
  };

  const takeOver = useCallback(
    ({ galleryId, url, name, sourceFolder }) => {
      setActiveGalleryId(galleryId);
      setActiveGalleryName(name);
      setActiveGalleryUrl(url);
      setSelectionSourceFolder(sourceFolder ?? null);
      if (sourceFolder) rememberGallerySource(galleryId, sourceFolder);
      resetSelectionCard();
      refreshGalleries();
    },
    [resetSelectionCard, refreshGalleries],
  );

  const deleteGallery = async (gallery) => {
    if (!confirmAction(t('galleries.confirmDelete', { name: gallery.name }))) return;
    setDeletingGalleryId(gallery.id);
    setDeleteError(null);
    try {
      await invoke('delete_gallery', { serverUrl: SERVICE_URL, galleryId: gallery.id, apiKey });
      if (latest.current.activeGalleryId === gallery.id) {
        setActiveGalleryId(null);
        setActiveGalleryName(null);
        setActiveGalleryUrl(null);
        setSelectionSourceFolder(null);
        resetSelectionCard();
      }
      await refreshGalleries();
    } catch (error) {
      setDeleteError(error);
    } finally {
      setDeletingGalleryId(null);
    }
  };

  const pickSelectionSource = async () => {
    const galleryId = activeGalleryId;
    if (galleryId == null) return;
    const path = await openDialog({ directory: true, defaultPath: selectionSourceFolder });
    if (path === null) return;
    // The dialog may outlive its gallery (a run that ends takes over the card): the folder
    // belongs to the gallery it was chosen for, and is shown only while that one is.
    rememberGallerySource(galleryId, path);
    if (latest.current.activeGalleryId === galleryId) setSelectionSourceFolder(path);
  };

  const pickExportFolder = async () => {
    const path = await openDialog({ directory: true, defaultPath: remembered.selectionOutput });
    if (path === null) return;
    setExportFolder(path);
    remember('selectionOutput', path);
  };

  const setWithSiblings = (on) => {
    setWithSiblingsState(on);
    rememberExportWithSiblings(on);
  };

  // One click puts the picks' names on the clipboard in the form one program's filter takes;
  // the button that was clicked says so until the list changes.
  const copyNames = async (format) => {
    if (!Array.isArray(selections) || selections.length === 0) return;
    try {
      await copyText(joinNames(selections.map((s) => s.fileName), format));
      setNamesCopied(format);
    } catch {
      // The buttons stay as they were.
    }
  };

  const exportEnabled = canExport({ selectionSourceFolder, exportFolder, selections, exportStatus });

  const runExport = async () => {
    if (!exportEnabled) return;
    setExportStatus('running');
    setExportError(null);
    setExportLog([]);
    setExportProgress({ done: 0, total: selections.length });
    try {
      await invoke('export_selected', {
        sourceFolder: selectionSourceFolder,
        outputFolder: exportFolder,
        fileNames: selections.map((s) => s.fileName),
        // Sent only when asked for, so an export without it is the same call as before.
        ...(withSiblings ? { withSiblings: true } : {}),
      });
    } catch (error) {
      setExportError(error);
      setExportStatus('done');
    }
  };

  const onProgress = useCallback(
    (payload) => {
      const add = (line) => setExportLog((log) => [...log, line]);
      switch (payload?.status) {
        case 'started':
          setExportProgress({ done: 0, total: payload.total });
          setExportLog([]);
          break;
        case 'fileDone':
          setExportProgress({ done: payload.index, total: payload.total });
          add(t('selections.logDone', { fileName: payload.fileName }));
          break;
        case 'fileFailed':
          setExportProgress({ done: payload.index, total: payload.total });
          add(
            t('selections.logFailed', {
              replace: { fileName: payload.fileName, error: describeError(t, payload.error) },
            }),
          );
          break;
        case 'finished': {
          setExportStatus('done');
          const { succeeded, failed, raw, sidecars } = payload;
          // An export with the RAW files and sidecars counts them apart.
          if (Number.isInteger(raw) && Number.isInteger(sidecars)) {
            add(t('selections.logFinishedWithSiblings', { succeeded, raw, sidecars, failed }));
          } else {
            add(t('selections.logFinished', { succeeded, failed }));
          }
          break;
        }
        default:
          break;
      }
    },
    [t],
  );

  return {
    galleries,
    galleriesLoading,
    galleriesError,
    deletingGalleryId,
    deleteError,
    activeGalleryId,
    activeGalleryName,
    activeGalleryUrl,
    selectionSourceFolder,
    selections,
    selectionsLoading,
    selectionsError,
    exportFolder,
    exportStatus,
    exportProgress,
    exportLog,
    exportError,
    exportEnabled,
    withSiblings,
    setWithSiblings,
    namesCopied,
    copyNames,
    resetSelectionCard,
    refreshGalleries,
    loadSelections,
    viewGallery,
    takeOver,
    deleteGallery,
    pickSelectionSource,
    pickExportFolder,
    runExport,
    onProgress,
  };
}
