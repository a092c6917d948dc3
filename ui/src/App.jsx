import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { listen } from './platform.js';
import { readRememberedFolders, rememberFolder } from './storage.js';
import { useAccount } from './state/useAccount.js';
import { useCreate } from './state/useCreate.js';
import { useManage } from './state/useManage.js';
import { useLatest } from './state/useLatest.js';
import SettingsPanel from './components/SettingsPanel.jsx';
import FolderCard from './components/FolderCard.jsx';
import WatermarkCard from './components/WatermarkCard.jsx';
import PublishCard from './components/PublishCard.jsx';
import GalleriesCard from './components/GalleriesCard.jsx';
import SelectionsCard from './components/SelectionsCard.jsx';

const PUBLISH_PROGRESS = 'watermark://publish-progress';
const EXPORT_PROGRESS = 'watermark://selection-export-progress';

export default function App() {
  const { t } = useTranslation();
  const [activeTab, setActiveTab] = useState('create');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [remembered, setRemembered] = useState(readRememberedFolders);

  const closeSettings = useCallback(() => setSettingsOpen(false), []);
  const remember = useCallback((name, folder) => {
    setRemembered((current) => ({ ...current, [name]: folder }));
    rememberFolder(name, folder);
  }, []);

  const account = useAccount({ remembered, remember });
  const { apiKey } = account;
  const manage = useManage({ t, apiKey, remembered, remember });
  const create = useCreate({
    t,
    apiKey,
    remembered,
    remember,
    onPublishStart: manage.resetSelectionCard,
    onPublished: manage.takeOver,
  });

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
  const { refreshGalleries } = manage;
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
          <PublishCard create={create} />
        </>
      ) : (
        <>
          <GalleriesCard manage={manage} apiKey={apiKey} />
          <SelectionsCard manage={manage} />
        </>
      )}
      {settingsOpen && <SettingsPanel account={account} onClose={closeSettings} />}
    </main>
  );
}
