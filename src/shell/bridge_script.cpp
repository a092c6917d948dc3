/*
 * Holds the page's half of the bridge as one JavaScript literal. The api functions go through
 * call(), which posts three strings and turns the answer's text into a resolved value or a thrown
 * rejection. Events come the other way: deliver(), published as window.__ORRISDUNE_EVENT__, takes
 * a JSON list of subscription ids and looks each one up in the map that listen() fills. The alert
 * override and the click listener use the same api object, so a message box or an opened link is
 * an ordinary call whose failure is swallowed. The raw literal ends at its js delimiter, which the
 * script text must therefore not contain.
 */
#include "shell/bridge_script.hpp"

namespace orrisdune::shell {

// Messages to the shell are [service, operation, argumentsJsonText]; every answer is
// the JSON text [true, result] or [false, rejection], parsed here so the page sees the
// core's member order and texts exactly.
std::string_view bridge_script() {
    // A second run in the same window returns at once, which keeps the existing handlers and id
    // counter. post, parse and stringify are captured up front, so later replacements by the page
    // do not affect them. Missing arguments become an empty object: invoke('x') posts ["invoke",
    // "x", "{}"]. listen() stores the handler before it posts, so an event that overtakes the
    // answer still finds it; a refused listen removes it again. Unlistening drops the handler
    // first, so events already under way skip that id, and a repeated call does nothing. The
    // payload is parsed afresh for each handler, so one cannot alter another's copy.
    return R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__ORRISDUNE__')) return;
  const channel = window.webkit.messageHandlers.orrisdune;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  const call = (service, operation, args) =>
    post([String(service), String(operation), stringify(args === undefined ? {} : args)])
      .then((text) => {
        const [ok, value] = parse(text);
        if (!ok) throw value;
        return value;
      });

  const handlers = new Map();
  let nextId = 1;
  const deliver = (event, ids, payloadText) => {
    for (const id of parse(ids)) {
      const handler = handlers.get(id);
      if (!handler) continue;
      try {
        handler({ event, id, payload: parse(payloadText) });
      } catch (error) {
        // One failing subscriber must not keep the event from the others.
        setTimeout(() => { throw error; });
      }
    }
  };
  Object.defineProperty(window, '__ORRISDUNE_EVENT__', { value: deliver });

  const listen = (event, handler) => {
    const id = nextId++;
    event = String(event);
    handlers.set(id, handler);
    return call('event', 'listen', { event, id }).then(
      () => {
        let ended = false;
        return () => {
          if (ended) return Promise.resolve();
          ended = true;
          handlers.delete(id);
          return call('event', 'unlisten', { event, id }).then(() => undefined, () => undefined);
        };
      },
      (error) => {
        handlers.delete(id);
        throw error;
      });
  };

  const freeze = (object) => {
    for (const value of Object.values(object))
      if (value && typeof value === 'object') freeze(value);
    return Object.freeze(object);
  };

  const api = freeze({
    invoke: (command, args) => call('invoke', command, args),
    listen,
    emit: (event, payload) => call('event', 'emit', { event: String(event), payload }),
    dialog: {
      open: (options) => call('dialog', 'open', options || {}),
      save: (options) => call('dialog', 'save', options || {}),
      message: (message, options) =>
        call('dialog', 'message', Object.assign({}, options || {}, { message: String(message) })),
    },
    opener: {
      openUrl: (url, openWith) =>
        call('opener', 'open_url', { url: String(url), with: openWith === undefined ? null : openWith })
          .then(() => undefined),
      revealItemInDir: (path) =>
        call('opener', 'reveal_item_in_dir', { path: String(path) }).then(() => undefined),
    },
    app: {
      getName: () => call('app', 'name'),
      getVersion: () => call('app', 'version'),
      getIdentifier: () => call('app', 'identifier'),
    },
    window: {
      title: () => call('window', 'title'),
      innerSize: () => call('window', 'inner_size'),
      outerSize: () => call('window', 'outer_size'),
      scaleFactor: () => call('window', 'scale_factor'),
      theme: () => call('window', 'theme'),
      isMaximized: () => call('window', 'is_maximized'),
      isFullscreen: () => call('window', 'is_fullscreen'),
      isVisible: () => call('window', 'is_visible'),
      toggleMaximize: () => call('window', 'toggle_maximize'),
    },
    path: {
      join: (...parts) => call('path', 'join', { parts: parts.map(String) }),
      normalize: (path) => call('path', 'normalize', { path: String(path) }),
      resolve: (...parts) => call('path', 'resolve', { parts: parts.map(String) }),
      basename: (path) => call('path', 'basename', { path: String(path) }),
      dirname: (path) => call('path', 'dirname', { path: String(path) }),
      extname: (path) => call('path', 'extname', { path: String(path) }),
    },
    // Anything else the shell can be asked, refused unless granted.
    call: (service, operation, args) => call(service, operation, args),
  });
  Object.defineProperty(window, '__ORRISDUNE__', { value: api, enumerable: true });

  // alert() hands its text to a message box and returns at once.
  window.alert = function alert(message) {
    api.dialog.message(message === undefined ? '' : String(message)).catch(() => {});
  };

  // The URL opener's click script: "_blank" links, and Ctrl- or Shift-clicked links,
  // to http, https, mailto and tel URLs open with the desktop's handler.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => typeof node.nodeName === 'string' && node.nodeName.toUpperCase() === 'A');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) {
      event.preventDefault();
      api.opener.openUrl(url.href).catch(() => {});
    }
  });
})();
)js";
}

} // namespace orrisdune::shell
