import { useLayoutEffect, useRef } from 'react';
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
