import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from './i18n/index.js';
import { listen } from './platform.js';
import { isBlank } from './paths.js';
import { readRememberedFolders, rememberFolder } from './storage.js';
import { useAccount } from './state/useAccount.js';
import { useCreate } from './state/useCreate.js';
import { useManage } from './state/useManage.js';
import { useLatest } from './state/useLatest.js';
import SettingsPanel from './components/SettingsPanel.jsx';
import FolderCard from './components/FolderCard.jsx';
import WatermarkCard from './components/WatermarkCard.jsx';
import PreviewCard from './components/PreviewCard.jsx';
import PublishCard from './components/PublishCard.jsx';
import GalleriesCard from './components/GalleriesCard.jsx';
import SelectionsCard from './components/SelectionsCard.jsx';

const PUBLISH_PROGRESS = 'watermark://publish-progress';
const EXPORT_PROGRESS = 'watermark://selection-export-progress';
// A key typed or pasted into the settings is sent to the service once it has stayed as it
// is for this long, not at every keystroke.
export const KEY_SETTLE_MS = 600;

export default function App() {
  const { t } = useTranslation();
  const [activeTab, setActiveTab] = useState('create');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [remembered, setRemembered] = useState(readRememberedFolders);

  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const remember = useCallback((name, folder) => {
    setRemembered((current) => ({ ...current, [name]: folder }));
    rememberFolder(name, folder);
  }, []);

  const account = useAccount({ remembered, remember });
  const { apiKey } = account;
  const manage = useManage({ t, apiKey, remembered, remember });
  const { refreshGalleries } = manage;
  const create = useCreate({
    t,
    apiKey,
    remembered,
    remember,
    onPublishStart: manage.resetSelectionCard,
    onPublished: manage.takeOver,
  });

  // The list loads by itself once a key is entered, as long as none has been loaded yet
  // (a page started without a key, or with one the service refused).
  const [typedKey, setTypedKey] = useState(null);
  const { editApiKey } = account;
  const enterApiKey = useCallback(
    (key) => {
      editApiKey(key);
      setTypedKey(key);
    },
    [editApiKey],
  );
  const listLoaded = manage.galleries !== null;
  useEffect(() => {
    if (typedKey === null || isBlank(typedKey) || listLoaded) return undefined;
    const timer = setTimeout(() => refreshGalleries(), KEY_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [typedKey, listLoaded, refreshGalleries]);

  const handlers = useLatest({ publish: create.onProgress, export: manage.onProgress });

  // Subscribed once for the life of the page, whichever tab is shown.
  useEffect(() => {
    const subscriptions = [
      listen(PUBLISH_PROGRESS, (payload) => handlers.current.publish(payload)),
      listen(EXPORT_PROGRESS, (payload) => handlers.current.export(payload)),
    ].map((p) => p.catch(() => null));
    return () => {
      for (const s of subscriptions) s.then((unlisten) => unlisten?.());
    };
  }, [handlers]);

  const { startApiKey } = account;
  useEffect(() => {
    let alive = true;
    startApiKey().then((key) => {
      if (alive) refreshGalleries(key);
    });
    return () => {
      alive = false;
    };
  }, [startApiKey, refreshGalleries]);

  const tab = (name, label) => (
    <button
      type="button"
      role="tab"
      className={activeTab === name ? 'tab active' : 'tab'}
      aria-selected={activeTab === name}
      data-testid={`tab-${name}`}
      onClick={() => setActiveTab(name)}
    >
      {label}
    </button>
  );

  return (
    <main className="container">
      <header className="app-header">
        <div>
          <h1>Orrisdune</h1>
          <p className="subtitle">{t('app.subtitle')}</p>
        </div>
        <button type="button" data-testid="settings-open" onClick={() => setSettingsOpen(true)}>
          {t('settings.open')}
        </button>
      </header>
      <nav className="tabs" role="tablist">
        {tab('create', t('tabs.create'))}
        {tab('manage', t('tabs.manage'))}
      </nav>
      {activeTab === 'create' ? (
        <>
          <FolderCard create={create} />
          <WatermarkCard create={create} />
          <PreviewCard create={create} />
          <PublishCard create={create} apiKey={apiKey} onOpenSettings={openSettings} />
        </>
      ) : (
        <>
          <GalleriesCard manage={manage} apiKey={apiKey} onOpenSettings={openSettings} />
          <SelectionsCard manage={manage} onOpenSettings={openSettings} />
        </>
      )}
      {settingsOpen && <SettingsPanel account={account} onEditApiKey={enterApiKey} onClose={closeSettings} />}
    </main>
  );
}
