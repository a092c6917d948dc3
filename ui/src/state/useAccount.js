import { useCallback, useRef, useState } from 'react';
import { SERVICE_URL } from '../config.js';
import { invoke, openDialog } from '../platform.js';
import { isBlank, parentFolder } from '../paths.js';
import { KEYS, readItem, removeItem } from '../storage.js';

const LOGO_FILTERS = [{ name: 'Logo PNG', extensions: ['png'] }];

// Reads the key from the secret store; a key an older page left in local storage wins and
// is moved there. The local copy is only dropped once the store has it, so a missing
// secret store cannot lose the key.
export async function takeOverApiKey() {
  let loaded = '';
  try {
    const answer = await invoke('load_api_key');
    if (typeof answer === 'string') loaded = answer;
  } catch {
    // No secret store: the page starts without a key.
  }
  const legacy = readItem(KEYS.legacyApiKey);
  if (legacy === null) return loaded;
  try {
    await invoke('store_api_key', { apiKey: legacy });
    removeItem(KEYS.legacyApiKey);
  } catch {
    // Kept locally for the next start.
  }
  return legacy;
}

// The API key and the account logo upload of the settings panel.
export function useAccount({ remembered, remember }) {
  const [apiKey, setApiKeyState] = useState('');
  const [accountLogoPath, setAccountLogoPath] = useState(null);
  const [accountLogoStatus, setAccountLogoStatus] = useState('idle');
  const [accountLogoError, setAccountLogoError] = useState(null);
  // Each edit is stored at once, but in order, so a slow earlier write cannot win.
  const storeChain = useRef(Promise.resolve());

  const editApiKey = useCallback((key) => {
    setApiKeyState(key);
    storeChain.current = storeChain.current
      .then(() => invoke('store_api_key', { apiKey: key }))
      .catch(() => {});
  }, []);

  const pickAccountLogo = async () => {
    const path = await openDialog({ filters: LOGO_FILTERS, defaultPath: remembered.accountLogo });
    if (path === null) return;
    setAccountLogoPath(path);
    setAccountLogoStatus('idle');
    setAccountLogoError(null);
    remember('accountLogo', parentFolder(path));
  };

  const uploadEnabled = Boolean(accountLogoPath) && !isBlank(apiKey) && accountLogoStatus !== 'running';

  const uploadAccountLogo = async () => {
    if (!accountLogoPath || isBlank(apiKey)) return;
    setAccountLogoStatus('running');
    setAccountLogoError(null);
    try {
      await invoke('upload_logo', { serverUrl: SERVICE_URL, apiKey, logoPath: accountLogoPath });
    } catch (error) {
      setAccountLogoError(error);
    }
    setAccountLogoStatus('done');
  };

  return {
    apiKey,
    setApiKeyState,
    editApiKey,
    accountLogoPath,
    accountLogoStatus,
    accountLogoError,
    uploadEnabled,
    pickAccountLogo,
    uploadAccountLogo,
  };
}
