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
// called; `onPublished` gets the finished run's gallery, name and folder.
export function useCreate({ t, apiKey, remembered, remember, onPublishStart, onPublished }) {
  const [sourceFolder, setSourceFolder] = useState(null);
  const [images, setImages] = useState([]);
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

  const latest = useLatest({ galleryName, sourceFolder, onPublished });
  const listingRequest = useRef(0);

  // Written after the first render and after every change of a control.
  useEffect(() => saveSettings(settings), [settings]);

  const preset = useMemo(() => buildPreset(settings), [settings]);
  const publishEnabled = canPublish({ sourceFolder, images, preset, galleryName, apiKey, publishStatus });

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
    setPublishStatus('idle');
    clearRun();
    // Only the listing of the folder chosen last may fill the count.
    const request = ++listingRequest.current;
    try {
      const entries = await invoke('list_images', { folder: path });
      if (request === listingRequest.current) setImages(Array.isArray(entries) ? entries : []);
    } catch (error) {
      if (request !== listingRequest.current) return;
      setImages([]);
      setFolderError(error);
    }
  };

  const pickLogo = async () => {
    const path = await openDialog({ filters: LOGO_FILTERS, defaultPath: remembered.logo });
    if (path === null) return;
    setSetting('logoPath', path);
    remember('logo', parentFolder(path));
  };

  const publish = async () => {
    if (!publishEnabled || preset === null) return;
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
          const { galleryName: name, sourceFolder: folder, onPublished: takeOver } = latest.current;
          if (payload.galleryId != null && payload.url) {
            takeOver({ galleryId: payload.galleryId, url: payload.url, name, sourceFolder: folder });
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
