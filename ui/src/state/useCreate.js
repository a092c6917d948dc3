import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { SERVICE_URL, PUBLIC_URL } from '../config.js';
import { copyText, invoke, openDialog } from '../platform.js';
import { parentFolder } from '../paths.js';
import { buildPreset, canPublish } from '../preset.js';
import { loadSettings, saveSettings } from '../storage.js';
import { useLatest } from './useLatest.js';

const LOGO_FILTERS = [{ name: 'Logo PNG', extensions: ['png'] }];
const NO_PROGRESS = { done: 0, total: 0 };

// State and actions of the Create tab. `onPublishStart` runs before publish_gallery is
// called; `onPublished` gets the finished run's gallery, and the name and folder it was
// started with.
export function useCreate({ t, apiKey, remembered, remember, onPublishStart, onPublished }) {
  const [sourceFolder, setSourceFolder] = useState(null);
  const [images, setImages] = useState([]);
  const [imagesLoading, setImagesLoading] = useState(false);
  const [folderError, setFolderError] = useState(null);
  const [settings, setSettings] = useState(loadSettings);
  const [galleryName, setGalleryName] = useState('');
  const [publishStatus, setPublishStatus] = useState('idle');
  const [publishProgress, setPublishProgress] = useState(NO_PROGRESS);
  const [publishLog, setPublishLog] = useState([]);
  const [publishError, setPublishError] = useState(null);
  const [publishedGalleryId, setPublishedGalleryId] = useState(null);
  const [publishedUrl, setPublishedUrl] = useState(null);
  const [linkCopied, setLinkCopied] = useState(false);

  const latest = useLatest({ publishStatus, onPublished });
  const listingRequest = useRef(0);
  // The name and folder of the run under way, as they were when it started.
  const runInputs = useRef(null);

  // Written after the first render and after every change of a control.
  useEffect(() => saveSettings(settings), [settings]);

  const preset = useMemo(() => buildPreset(settings), [settings]);
  const publishEnabled = canPublish({
    sourceFolder,
    images,
    imagesLoading,
    preset,
    galleryName,
    apiKey,
    publishStatus,
  });

  const setSetting = useCallback((field, value) => {
    setSettings((current) => ({ ...current, [field]: value }));
  }, []);

  const clearRun = () => {
    setPublishError(null);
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

  const publish = async () => {
    if (!publishEnabled || preset === null) return;
    runInputs.current = { name: galleryName, sourceFolder };
    setPublishStatus('running');
    clearRun();
    onPublishStart();
    try {
      await invoke('publish_gallery', {
        serverUrl: SERVICE_URL,
        publicBaseUrl: PUBLIC_URL,
        name: galleryName,
        sourceFolder,
        preset,
        apiKey,
      });
    } catch (error) {
      setPublishError(error);
      setPublishStatus('done');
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
          setPublishProgress({ done: 0, total: payload.total });
          setPublishLog([]);
          break;
        case 'photoUploaded':
          setPublishProgress({ done: payload.index, total: payload.total });
          setPublishLog((log) => [...log, t('publish.logUploaded', { fileName: payload.fileName })]);
          break;
        case 'finished': {
          setPublishStatus('done');
          setPublishedGalleryId(payload.galleryId);
          setPublishedUrl(payload.url);
          setPublishLog((log) => [...log, t('publish.logFinished')]);
          const run = runInputs.current;
          if (run && payload.galleryId != null && payload.url) {
            latest.current.onPublished({ galleryId: payload.galleryId, url: payload.url, ...run });
          }
          break;
        }
        default:
          break;
      }
    },
    [t, latest],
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
    publishEnabled,
    pickSource,
    pickLogo,
    publish,
    copyLink,
    onProgress,
  };
}
