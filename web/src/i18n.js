// Interface texts by key in Russian and English, and the interface language.
// A small table for now; the screens bring the rest of their keys.
const TABLE = {
  ru: {
    overlay_state_idle: 'Готов',
    overlay_state_recording: 'Запись',
    overlay_hint_idle: 'Удерживайте чтобы записать',
    updater_available_title: 'Доступна версия {version}',
    updater_available_msg: 'Нажмите, чтобы скачать и установить.',
    updater_install_failed: 'Не удалось обновиться',
  },
  en: {
    overlay_state_idle: 'Ready',
    overlay_state_recording: 'Recording',
    overlay_hint_idle: 'Hold to record',
    updater_available_title: 'Version {version} available',
    updater_available_msg: 'Click to download and install.',
    updater_install_failed: 'Update failed',
  },
};

const UI_LANG_KEY = 'tavrin_ui_lang';

/** The stored interface language if valid, else "en" for an English browser, else "ru". */
export function getUiLang() {
  let stored = null;
  try {
    stored = globalThis.localStorage?.getItem(UI_LANG_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (stored === 'ru' || stored === 'en') return stored;
  return String(globalThis.navigator?.language ?? '').startsWith('en') ? 'en' : 'ru';
}

/** The key's text in the interface language, else the Russian text, else the key. */
export function translate(key) {
  return TABLE[getUiLang()][key] ?? TABLE.ru[key] ?? key;
}

/** translate, then every "{name}" replaced by its value, in the order given. */
export function tf(key, values = {}) {
  let text = translate(key);
  for (const [name, value] of Object.entries(values)) {
    text = text.replaceAll(`{${name}}`, () => String(value));
  }
  return text;
}

/** Re-renders the document's texts marked with data-i18n and data-i18n-ph. */
export function applyTranslations(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    el.textContent = translate(el.dataset.i18n);
  }
  for (const el of root.querySelectorAll('[data-i18n-ph]')) {
    el.placeholder = translate(el.dataset.i18nPh);
  }
}
