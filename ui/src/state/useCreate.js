import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { SERVICE_URL, PUBLIC_URL } from '../config.js';
import { copyText, invoke, openDialog } from '../platform.js';
import { parentFolder } from '../paths.js';
import { buildGalleryOptions, buildPreset, canPublish } from '../preset.js';
import { loadSettings, saveSettings } from '../storage.js';
import { useLatest } from './useLatest.js';
import { usePreview } from './usePreview.js';

const LOGO_FILTERS = [{ name: 'Logo PNG', extensions: ['png'] }];
const NO_PROGRESS = { done: 0, total: 0 };
const NO_OPTIONS = { password: '', endDate: '', selectionLimit: '' };

// State and actions of the Create tab. `onPublishStart` runs before publish_gallery is
// called; `onPublished` gets the finished run's gallery, and the name and folder it was
// started with.
export function useCreate({ t, apiKey, remembered, remember, onPublishStart, onPublished }) {
  const [sourceFolder, setSourceFolder] = useState(null);
  const [images, setImages] = useState([]);
  const [imagesLoading, setImagesLoading] = useState(false);
  const [folderError, setFolderError] = useState(null);
  // A first start writes the text of the page's language; a stored one is kept.
  const [settings, setSettings] = useState(() => loadSettings(t('watermark.defaultText')));
  const [galleryName, setGalleryName] = useState('');
  const [publishStatus, setPublishStatus] = useState('idle');
  const [publishProgress, setPublishProgress] = useState(NO_PROGRESS);
  const [publishLog, setPublishLog] = useState([]);
  const [publishError, setPublishError] = useState(null);
  const [publishedGalleryId, setPublishedGalleryId] = useState(null);
  const [publishedUrl, setPublishedUrl] = useState(null);
  const [linkCopied, setLinkCopied] = useState(false);
  const [galleryOptions, setGalleryOptions] = useState(NO_OPTIONS);
  const [stopStatus, setStopStatus] = useState('idle');
  const [stopError, setStopError] = useState(null);

  const latest = useLatest({ publishStatus, onPublished });
  const listingRequest = useRef(0);
  // The name and folder of the run under way, as they were when it started.
  const runInputs = useRef(null);
  // What the run under way has reported: its size, the photos uploaded, and whether its
  // gallery was already handed over (by the "finished" event or by a stopped run's answer).
  const runReport = useRef({ total: 0, uploaded: 0, handedOver: false });

  // Written after the first render and after every change of a control.
  useEffect(() => saveSettings(settings), [settings]);

  const preset = useMemo(() => buildPreset(settings), [settings]);
  const options = useMemo(() => buildGalleryOptions(galleryOptions), [galleryOptions]);
  const preview = usePreview({ images, imagesLoading, preset });
  const publishEnabled = canPublish({
    sourceFolder,
    images,
    imagesLoading,
    preset,
    galleryName,
    apiKey,
    publishStatus,
    options,
  });

  const setSetting = useCallback((field, value) => {
    setSettings((current) => ({ ...current, [field]: value }));
  }, []);

  const setGalleryOption = useCallback((field, value) => {
    setGalleryOptions((current) => ({ ...current, [field]: value }));
  }, []);

  const clearRun = () => {
    setPublishError(null);
    setStopStatus('idle');
    setStopError(null);
    setPublishedGalleryId(null);
    setPublishedUrl(null);
    setLinkCopied(false);
    setPublishLog([]);
    setPublishProgress(NO_PROGRESS);
  };

  const pickSource = async () => {
    const path = await openDialog({ directory: true, defaultPath: remembered.source });
    if (path === null) return;
    setSourceFolder(path);
    remember('source', path);
    setFolderError(null);
    // A run under way keeps its progress and its button: it goes on with the folder it started with.
    if (latest.current.publishStatus !== 'running') {
      setPublishStatus('idle');
      clearRun();
    }
    // Only the listing of the folder chosen last may fill the count; until it answers the
    // count is hidden and publishing waits.
    const request = ++listingRequest.current;
    setImagesLoading(true);
    let entries = [];
    let failure = null;
    try {
      const answer = await invoke('list_images', { folder: path });
      if (Array.isArray(answer)) entries = answer;
    } catch (error) {
      failure = error;
    }
    if (request !== listingRequest.current) return;
    setImages(entries);
    setFolderError(failure);
    setImagesLoading(false);
  };

  const pickLogo = async () => {
    const path = await openDialog({ filters: LOGO_FILTERS, defaultPath: remembered.logo });
    if (path === null) return;
    setSetting('logoPath', path);
    remember('logo', parentFolder(path));
  };

  // The gallery of a run that ended, shown as the result and handed to the Manage tab once.
  const handOver = useCallback(
    (galleryId, url) => {
      setPublishedGalleryId(galleryId);
      setPublishedUrl(url);
      const run = runInputs.current;
      if (runReport.current.handedOver || !run || galleryId == null || !url) return;
      runReport.current.handedOver = true;
      latest.current.onPublished({ galleryId, url, ...run });
    },
    [latest],
  );

  const publish = async () => {
    if (!publishEnabled || preset === null || options === null) return;
    runInputs.current = { name: galleryName, sourceFolder };
    runReport.current = { total: 0, uploaded: 0, handedOver: false };
    setPublishStatus('running');
    clearRun();
    onPublishStart();
    let result;
    try {
      result = await invoke('publish_gallery', {
        serverUrl: SERVICE_URL,
        publicBaseUrl: PUBLIC_URL,
        name: galleryName,
        sourceFolder,
        preset,
        apiKey,
        ...options,
      });
    } catch (error) {
      setPublishError(error);
      setPublishStatus('done');
      return;
    }
    // A stopped run answers with what it published; the gallery keeps those photos.
    if (result?.stopped === true) {
      const { uploaded, total } = runReport.current;
      setPublishStatus('done');
      setPublishLog((log) => [...log, t('publish.logStopped', { count: uploaded, total })]);
      handOver(result.galleryId, result.url);
    }
  };

  const stopPublish = async () => {
    if (latest.current.publishStatus !== 'running') return;
    setStopStatus('running');
    setStopError(null);
    try {
      await invoke('cancel_publish', {});
    } catch (error) {
      // The run goes on; the button can be pressed again.
      setStopError(error);
      setStopStatus('idle');
    }
  };

  const copyLink = async () => {
    if (!publishedUrl) return;
    try {
      await copyText(publishedUrl);
      setLinkCopied(true);
    } catch {
      // The button keeps saying "Copy".
    }
  };

  const onProgress = useCallback(
    (payload) => {
      switch (payload?.status) {
        case 'started':
          runReport.current.total = payload.total;
          runReport.current.uploaded = 0;
          setPublishProgress({ done: 0, total: payload.total });
          setPublishLog([]);
          break;
        case 'photoUploaded':
          runReport.current.total = payload.total;
          runReport.current.uploaded = payload.index;
          setPublishProgress({ done: payload.index, total: payload.total });
          setPublishLog((log) => [...log, t('publish.logUploaded', { fileName: payload.fileName })]);
          break;
        case 'finished': {
          setPublishStatus('done');
          setPublishLog((log) => [...log, t('publish.logFinished')]);
          handOver(payload.galleryId, payload.url);
          break;
        }
        default:
          break;
      }
    },
    [t, handOver],
  );

  return {
    sourceFolder,
    images,
    imagesLoading,
    folderError,
    settings,
    setSetting,
    galleryName,
    setGalleryName,
    publishStatus,
    publishProgress,
    publishLog,
    publishError,
    publishedGalleryId,
    publishedUrl,
    linkCopied,
    galleryOptions,
    setGalleryOption,
    optionsValid: options !== null,
    settingsComplete: preset !== null,
    stopStatus,
    stopError,
    stopPublish,
    ...preview,
    publishEnabled,
    pickSource,
    pickLogo,
    publish,
    copyLink,
    onProgress,
  };
}
