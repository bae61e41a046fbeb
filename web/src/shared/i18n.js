// Interface texts by key in Russian and English, and the two language
// preferences shared by every page of the origin.
//
// A page holds only the table of the language it shows: the stored
// interface language's table is loaded before any module that imports this
// one runs, another language's when the page switches to it (setUiLang,
// loadUiLang). Texts are looked up in the stored language once its table is
// loaded, until then in the language the page last loaded.
import { styles } from './bridge.json';

const UI_LANG_KEY = 'tavrin_ui_lang';
const TRANSCRIPTION_LANG_KEY = 'tavrin_transcription_lang';

// Each table is a module of its own, embedded with the pages.
const TABLE_MODULES = {
  ru: () => import('./strings/ru.js'),
  en: () => import('./strings/en.js'),
};

// Language → table, of the tables this page has loaded.
const tables = {};
// The language of the table loaded last.
let loadedLang = 'ru';

function readStored(key) {
  try {
    return globalThis.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the preference lives until the next read only.
  }
}

/**
 * The processing styles the pages offer, in picker order, as the bridge's
 * list gives them (the native settings take the same); each has
 * `style_<style>` and `style_hint_<style>` texts. Here, beside their texts,
 * so that the pages that show them load no module of its own for the list.
 */
export const PROCESSING_STYLES = Object.freeze([...styles]);

/** The stored interface language if valid, else "en" for an English browser, else "ru". */
export function getUiLang() {
  const stored = readStored(UI_LANG_KEY);
  if (stored === 'ru' || stored === 'en') return stored;
  return String(globalThis.navigator?.language ?? '').startsWith('en') ? 'en' : 'ru';
}

/**
 * Loads the table of `lang` (the stored interface language by default)
 * unless the page holds it; true once it is held, false when it cannot be
 * loaded.
 */
export async function loadUiLang(lang = getUiLang()) {
  if (!Object.hasOwn(TABLE_MODULES, lang)) return false;
  if (!tables[lang]) {
    try {
      tables[lang] = (await TABLE_MODULES[lang]()).default;
    } catch {
      return false;
    }
  }
  loadedLang = lang;
  return true;
}

// The language the texts are drawn in now.
function textLang() {
  const stored = getUiLang();
  return tables[stored] ? stored : loadedLang;
}

await loadUiLang();

// What the page redraws after a switch of the interface language, beyond
// its marked texts. One list per page load.
const langListeners = [];

/** Calls `listener` after every setUiLang, once the marked texts are redrawn. */
export function onUiLangChange(listener) {
  langListeners.push(listener);
}

/**
 * Loads the table of `lang`, then stores the interface language, re-renders
 * the document's marked texts and runs the listeners, all in one go; a
 * listener that fails does not stop the others. False, and nothing
 * changed, when the table cannot be loaded.
 */
export async function setUiLang(lang) {
  if (!(await loadUiLang(lang))) return false;
  writeStored(UI_LANG_KEY, lang);
  applyTranslations();
  for (const listener of langListeners) {
    try {
      listener(lang);
    } catch {
      // The other texts are still redrawn.
    }
  }
  return true;
}

/** "auto", "ru" or "en"; anything else stored reads as "auto". */
export function getTranscriptionLang() {
  const stored = readStored(TRANSCRIPTION_LANG_KEY);
  return stored === 'ru' || stored === 'en' ? stored : 'auto';
}

export function setTranscriptionLang(lang) {
  writeStored(TRANSCRIPTION_LANG_KEY, lang);
}

/** The locale of dates, times and numbers the pages format. */
export function uiLocale() {
  return textLang() === 'en' ? 'en-US' : 'ru-RU';
}

/** Whether the table has a text for `key`. */
export function hasText(key) {
  return Object.hasOwn(tables[textLang()] ?? {}, key);
}

/** The key's text in the language drawn, else the key. */
export function translate(key) {
  return tables[textLang()]?.[key] ?? key;
}

/** translate, then every "{name}" replaced by its value as text, in the order given. */
export function tf(key, values = {}) {
  let text = translate(key);
  for (const [name, value] of Object.entries(values)) {
    text = text.replaceAll(`{${name}}`, () => String(value));
  }
  return text;
}

/** The key whose text is `text` in any table the page holds, else undefined. */
export function keyOfText(text) {
  for (const table of Object.values(tables)) {
    const key = Object.keys(table).find((k) => table[k] === text);
    if (key !== undefined) return key;
  }
  return undefined;
}

/**
 * Re-renders the document's marked texts: data-i18n on elements without child
 * elements (others keep their markup), data-i18n-ph as the placeholder.
 */
export function applyTranslations(root = document) {
  document.documentElement.lang = textLang();
  for (const el of root.querySelectorAll('[data-i18n]')) {
    if (el.childElementCount === 0) el.textContent = translate(el.dataset.i18n);
  }
  for (const el of root.querySelectorAll('[data-i18n-ph]')) {
    el.placeholder = translate(el.dataset.i18nPh);
  }
}

/** Writes the key's text into `el` and marks it, so that a switch of language redraws it. */
export function showKeyText(el, key) {
  el.dataset.i18n = key;
  el.textContent = translate(key);
}

/** Writes a text of no key (a service's answer, a count) and drops the element's mark. */
export function showPlainText(el, text) {
  delete el.dataset.i18n;
  el.textContent = text;
}
