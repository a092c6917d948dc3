import { useCallback, useRef, useState } from 'react';
import { SERVICE_URL } from '../config.js';
import { invoke, openDialog } from '../platform.js';
import { isBlank, parentFolder } from '../paths.js';
import { KEYS, readItem, removeItem } from '../storage.js';

const LOGO_FILTERS = [{ name: 'Logo PNG', extensions: ['png'] }];

// Hands a key to the secret store. Once the store holds any key, a key an older page left
// in local storage is out of date and must not be taken over again at the next start.
async function storeApiKey(key) {
  await invoke('store_api_key', { apiKey: key });
  removeItem(KEYS.legacyApiKey);
}

// Reads the key from the secret store; a key an older page left in local storage wins and
// is moved there, unless the user has typed a key meanwhile. The local copy is only dropped
// once the store has a key, so a missing secret store cannot lose it.
async function takeOverApiKey(userTyped) {
  let loaded = '';
  try {
    const answer = await invoke('load_api_key');
    if (typeof answer === 'string') loaded = answer;
  } catch {
    // No secret store: the page starts without a key.
  }
  const legacy = readItem(KEYS.legacyApiKey);
  if (legacy === null || userTyped()) return loaded;
  try {
    await storeApiKey(legacy);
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
  // Every read and write of the key, the start-up take-over first, runs in this one queue,
  // so a slow earlier write cannot land after a later one.
  const keyQueue = useRef(Promise.resolve());
  const typedKey = useRef(null);
  const logoChoice = useRef(0);

  const enqueue = useCallback((task) => {
    const done = keyQueue.current.then(task);
    keyQueue.current = done.catch(() => {});
    return done;
  }, []);

  // Resolves with the key the page starts with: what the user typed meanwhile wins.
  const startApiKey = useCallback(
    () =>
      enqueue(async () => {
        const key = await takeOverApiKey(() => typedKey.current !== null);
        if (typedKey.current !== null) return typedKey.current;
        setApiKeyState(key);
        return key;
      }),
    [enqueue],
  );

  const editApiKey = useCallback(
    (key) => {
      typedKey.current = key;
      setApiKeyState(key);
      // A refused write leaves the field as typed; the next edit tries again.
      enqueue(() => storeApiKey(key)).catch(() => {});
    },
    [enqueue],
  );

  const pickAccountLogo = async () => {
    const path = await openDialog({ filters: LOGO_FILTERS, defaultPath: remembered.accountLogo });
    if (path === null) return;
    logoChoice.current += 1;
    setAccountLogoPath(path);
    // An upload under way goes on, and keeps the button disabled until it ends.
    setAccountLogoStatus((status) => (status === 'running' ? status : 'idle'));
    setAccountLogoError(null);
    remember('accountLogo', parentFolder(path));
  };

  const uploadEnabled = Boolean(accountLogoPath) && !isBlank(apiKey) && accountLogoStatus !== 'running';

  const uploadAccountLogo = async () => {
    if (!accountLogoPath || isBlank(apiKey)) return;
    const choice = logoChoice.current;
    setAccountLogoStatus('running');
    setAccountLogoError(null);
    let failure = null;
    try {
      await invoke('upload_logo', { serverUrl: SERVICE_URL, apiKey, logoPath: accountLogoPath });
    } catch (error) {
      failure = error;
    }
    // The outcome belongs to the file that was sent; once another one is chosen it is not shown.
    if (choice !== logoChoice.current) {
      setAccountLogoStatus('idle');
      return;
    }
    setAccountLogoError(failure);
    setAccountLogoStatus('done');
  };

  return {
    apiKey,
    startApiKey,
    editApiKey,
    accountLogoPath,
    accountLogoStatus,
    accountLogoError,
    uploadEnabled,
    pickAccountLogo,
    uploadAccountLogo,
  };
}
