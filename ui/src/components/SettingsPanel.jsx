import { useEffect } from 'react';
import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { ErrorText } from './common.jsx';

export default function SettingsPanel({ account, onEditApiKey, onClose }) {
  const { t } = useTranslation();
  const { apiKey, accountLogoPath, accountLogoStatus, accountLogoError } = account;

  // Escape is only listened for while the panel is open.
  useEffect(() => {
    const onKey = (event) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return (
    <div className="modal-overlay" data-testid="settings-overlay" onClick={onClose}>
      <div
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="settings-title"
        data-testid="settings-panel"
        onClick={(event) => event.stopPropagation()}
      >
        <h2 id="settings-title">{t('settings.title')}</h2>
        <label className="field">
          {t('settings.apiKey')}
          <input
            className="text-input"
            type="password"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            data-testid="api-key"
            value={apiKey}
            onChange={(event) => onEditApiKey(event.target.value)}
          />
        </label>
        <div className="field">
          {t('settings.logo')}
          <p className="hint">{t('settings.logoHint')}</p>
          <div className="row">
            <button type="button" data-testid="settings-pick-logo" onClick={account.pickAccountLogo}>
              {t('settings.pickLogo')}
            </button>
            <span className="path" data-testid="settings-logo-path">
              {accountLogoPath ?? t('settings.noLogoChosen')}
            </span>
          </div>
          <div>
            <button
              type="button"
              data-testid="settings-upload-logo"
              disabled={!account.uploadEnabled}
              onClick={account.uploadAccountLogo}
            >
              {accountLogoStatus === 'running' ? t('settings.uploadingLogo') : t('settings.uploadLogo')}
            </button>
          </div>
          {accountLogoStatus === 'done' && !accountLogoError && (
            <p className="hint" data-testid="settings-logo-uploaded">
              {t('settings.logoUploaded')}
            </p>
          )}
          {accountLogoError && (
            <ErrorText data-testid="settings-logo-error">{describeError(t, accountLogoError)}</ErrorText>
          )}
        </div>
        <div>
          <button type="button" className="primary" data-testid="settings-close" onClick={onClose}>
            {t('settings.close')}
          </button>
        </div>
      </div>
    </div>
  );
}
