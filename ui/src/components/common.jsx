import { useLayoutEffect, useRef } from 'react';
import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { openUrl } from '../platform.js';

// Links never navigate the web view: the desktop's browser opens them.
export function ExternalLink({ url, ...rest }) {
  const open = (event) => {
    event.preventDefault();
    openUrl(url);
  };
  return (
    <a className="link" href={url} onClick={open} {...rest}>
      {url}
    </a>
  );
}

export function Progress({ done, total, label, ...rest }) {
  return (
    <div className="progress" {...rest}>
      <progress value={done} max={Math.max(total, 1)} />
      <span>{label}</span>
    </div>
  );
}

// A log box that keeps its last line in view.
export function Log({ lines, ...rest }) {
  const box = useRef(null);
  useLayoutEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines]);
  return (
    <div className="log" ref={box} {...rest}>
      {lines.map((line, i) => (
        <div key={i}>{line}</div>
      ))}
    </div>
  );
}

export function ErrorText({ children, ...rest }) {
  return (
    <p className="error" role="alert" {...rest}>
      {children}
    </p>
  );
}

// An error in the usual words; a refused key also offers the way to the settings where it is
// typed. `data-testid` names the text; the button is `<that name>-settings`.
export function ProblemText({ error, onOpenSettings, 'data-testid': testId }) {
  const { t } = useTranslation();
  const keyRefused = error !== null && typeof error === 'object' && error.code === 'unauthorized';
  return (
    <>
      <ErrorText data-testid={testId}>{describeError(t, error)}</ErrorText>
      {keyRefused && onOpenSettings && (
        <p className="hint-row">
          <button type="button" data-testid={`${testId}-settings`} onClick={onOpenSettings}>
            {t('settings.openToFix')}
          </button>
        </p>
      )}
    </>
  );
}

// Says why the actions that need the service are disabled, with the way to fix it.
export function KeyHint({ text, onOpenSettings, 'data-testid': testId }) {
  const { t } = useTranslation();
  return (
    <p className="hint hint-row" data-testid={testId}>
      <span>{text}</span>
      <button type="button" data-testid={`${testId}-settings`} onClick={onOpenSettings}>
        {t('settings.openToFix')}
      </button>
    </p>
  );
}
