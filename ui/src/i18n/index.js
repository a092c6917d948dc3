import { createContext, createElement, useContext } from 'react';
import en from './en.json';
import fr from './fr.json';
import { KEYS, readItem, writeItem } from '../storage.js';

export const SUPPORTED_LANGUAGES = ['fr', 'en'];
export const FALLBACK_LANGUAGE = 'en';

const CATALOGUES = { en, fr };

// An exact match anywhere among the candidates beats a match on the language part only,
// so "fr-CA, en" gives English.
export function chooseLanguage(candidates) {
  const usable = candidates.filter((c) => typeof c === 'string' && c !== '');
  const exact = usable.find((c) => SUPPORTED_LANGUAGES.includes(c));
  if (exact) return exact;
  const partial = usable.find((c) => SUPPORTED_LANGUAGES.includes(c.split('-')[0]));
  return partial ? partial.split('-')[0] : FALLBACK_LANGUAGE;
}

// The stored choice first, then the web view's preferences; the result is stored.
export function detectLanguage(nav = window.navigator) {
  const candidates = [readItem(KEYS.lang), ...(nav.languages ?? []), nav.language];
  const language = chooseLanguage(candidates);
  writeItem(KEYS.lang, language);
  return language;
}

// "group.name" in a catalogue of groups; only a text counts as found.
function textAt(catalogue, key) {
  let node = catalogue;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' ? node : undefined;
}

// Made on the first lookup with a count: the first screen has none, and a plural rule
// object is not free to build.
const pluralRules = new Map();
function pluralCategory(language, count) {
  if (!pluralRules.has(language)) pluralRules.set(language, new Intl.PluralRules(language));
  return pluralRules.get(language).select(count);
}

const PLACEHOLDER = /\{\{(.+?)\}\}/g;

// Values go in as they are, and a text that arrives in a value is not looked into again.
// A placeholder without a value (undefined) stays as written; null stands for nothing.
function fill(text, values) {
  if (values === null || typeof values !== 'object') return text;
  return text.replace(PLACEHOLDER, (match, name) => {
    const value = values[name.trim()];
    if (value === undefined) return match;
    return value === null ? '' : String(value);
  });
}

// The lookup of one language: `t(key, options)`. `options.count` picks the key's "_one"
// or "_other" form by the language's plural rule; the placeholders are filled from
// `options.replace` when it is given, otherwise from `options` itself. A key (or a plural
// form) the language lacks comes from English, and a key no language has is shown as is.
export function createI18n(language) {
  const codes =
    language === FALLBACK_LANGUAGE || !Object.hasOwn(CATALOGUES, language) ? [FALLBACK_LANGUAGE] : [language, FALLBACK_LANGUAGE];
  const resolve = (key, options) => {
    const plural = options != null && options.count !== undefined && typeof options.count !== 'string';
    for (const code of codes) {
      const catalogue = CATALOGUES[code];
      const text = (plural ? textAt(catalogue, `${key}_${pluralCategory(code, options.count)}`) : undefined) ?? textAt(catalogue, key);
      if (text !== undefined) return text;
    }
    return undefined;
  };
  const t = (key, options) => {
    const text = resolve(String(key), options);
    if (text === undefined) return String(key);
    const values = options?.replace !== null && typeof options?.replace === 'object' ? options.replace : options;
    return fill(text, values);
  };
  return Object.freeze({ language, t });
}

const I18nContext = createContext(null);
let standalone = null;

// Every component below it looks its texts up in `i18n` (from createI18n).
export function I18nProvider({ i18n, children }) {
  return createElement(I18nContext.Provider, { value: i18n }, children);
}

// `{ t, i18n }` of the nearest provider; English outside any provider.
export function useTranslation() {
  let i18n = useContext(I18nContext);
  if (i18n === null) i18n = standalone ??= createI18n(FALLBACK_LANGUAGE);
  return { t: i18n.t, i18n };
}

// A UTC time from the service ("2026-01-31T18:04:05Z") as a date and time of this computer,
// in the page's language; null for anything that is not such a time.
export function formatDateTime(value, language) {
  if (typeof value !== 'string' || value === '') return null;
  const time = new Date(value);
  if (Number.isNaN(time.getTime())) return null;
  return new Intl.DateTimeFormat(language, { dateStyle: 'long', timeStyle: 'short' }).format(time);
}
