import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  applyTranslations,
  getTranscriptionLang,
  getUiLang,
  loadUiLang,
  setTranscriptionLang,
  setUiLang,
  tf,
  translate,
  uiLocale,
} from '../src/shared/i18n.js';
import ru from '../src/shared/strings/ru.js';
import en from '../src/shared/strings/en.js';

const STRINGS = { ru, en };

// Both tables held, as on a page that has switched once.
beforeAll(async () => {
  expect([await loadUiLang('ru'), await loadUiLang('en')]).toEqual([true, true]);
});

afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function browserLanguage(tag) {
  vi.stubGlobal('navigator', { ...navigator, language: tag });
}

describe('interface language', () => {
  it.each([
    ['en', 'ru-RU', 'en'],
    ['ru', 'en-US', 'ru'],
    [null, 'en-GB', 'en'],
    [null, 'ru-RU', 'ru'],
    [null, 'de-DE', 'ru'],
    ['EN', 'ru-RU', 'ru'],
    ['de', 'en', 'en'],
  ])('stored %s with browser %s gives %s', (stored, browser, expected) => {
    if (stored !== null) localStorage.setItem('tavrin_ui_lang', stored);
    browserLanguage(browser);
    expect(getUiLang()).toBe(expected);
  });

  it('is read from storage on every lookup of a page that holds both tables', () => {
    localStorage.setItem('tavrin_ui_lang', 'ru');
    expect(translate('overlay_state_recording')).toBe('Запись');
    localStorage.setItem('tavrin_ui_lang', 'en');
    expect(translate('overlay_state_recording')).toBe('Recording');
  });
});

describe('texts', () => {
  it('falls back to the key for an unknown key', () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    expect(translate('no_such_key')).toBe('no_such_key');
  });

  it('tf fills the placeholders it is given and leaves the others', () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    expect(tf('updater_available_title', { version: '2.1.0' })).toBe('Version 2.1.0 available');
    expect(tf('updater_available_title', {})).toBe('Version {version} available');
    localStorage.setItem('tavrin_ui_lang', 'ru');
    expect(tf('updater_available_title', { version: '$&' })).toBe('Доступна версия $&');
  });

  it('applyTranslations renders marked texts and placeholders', () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    document.body.innerHTML =
      '<p data-i18n="overlay_state_idle">Готов</p><input data-i18n-ph="overlay_hint_idle"><b>fixed</b>';
    applyTranslations();
    expect(document.querySelector('p').textContent).toBe('Ready');
    expect(document.querySelector('input').placeholder).toBe('Hold to record');
    expect(document.querySelector('b').textContent).toBe('fixed');
  });
});

describe('the table', () => {
  const placeholders = (text) => (text.match(/\{[a-z]+\}/g) ?? []).sort();

  it('has the same 292 keys in the same order in both languages', () => {
    const keys = Object.keys(STRINGS.ru);
    expect(keys).toHaveLength(292);
    expect(Object.keys(STRINGS.en)).toEqual(keys);
    expect(keys[0]).toBe('brand_tagline');
    expect(keys.at(-1)).toBe('ph_dict');
  });

  it('has the key groups of the screens', () => {
    const count = {};
    for (const key of Object.keys(STRINGS.ru)) {
      const group = key.split('_')[0];
      count[group] = (count[group] ?? 0) + 1;
    }
    expect(count).toMatchObject({
      toast: 47, history: 30, support: 22, style: 20, onboard: 20, auth: 16, billing: 14, overlay: 11,
      updater: 10, dict: 10, chip: 9, ph: 7, accessibility: 6, pw: 6, lang: 5, unit: 4,
    });
  });

  it('every text is plain, non-empty and holds the same placeholders in both languages', () => {
    for (const [key, ru] of Object.entries(STRINGS.ru)) {
      const en = STRINGS.en[key];
      expect(ru.trim(), key).not.toBe('');
      expect(en.trim(), key).not.toBe('');
      expect(`${ru}${en}`, key).not.toMatch(/<[a-z/]|&[a-z#0-9]+;|\\/i);
      expect(placeholders(en), key).toEqual(placeholders(ru));
    }
  });

  it.each([
    ['auth_code_suffix', '. Действует 10 минут.', '. Valid for 10 minutes.'],
    ['hint_record', '— запись в любом приложении.', '— record in any app.'],
    ['support_form_prefix', 'Ответ придёт на ', 'Reply goes to '],
    ['toast_session_expired', 'Сессия истекла. Войдите ещё раз.', 'Session expired. Please sign in again.'],
    ['ph_code', '123456', '123456'],
    ['history_fallback_label', 'Ожидают доставки', 'Pending delivery'],
    ['ph_history_search', 'Поиск по тексту…', 'Search recordings…'],
    ['toast_mic_lost_title', 'Микрофон отключён', 'Microphone disconnected'],
    ['toast_mic_lost_msg', 'Запись остановлена — записанное до отключения отправляется.', 'Recording stopped — what was recorded so far is being delivered.'],
  ])('%s keeps its blanks and punctuation as they stand', (key, ru, en) => {
    expect([STRINGS.ru[key], STRINGS.en[key]]).toEqual([ru, en]);
  });
});

describe('language preferences', () => {
  it.each([
    [null, 'auto'],
    ['auto', 'auto'],
    ['ru', 'ru'],
    ['en', 'en'],
    ['de', 'auto'],
    ['RU', 'auto'],
  ])('stored transcription language %s reads as %s', (stored, expected) => {
    if (stored !== null) localStorage.setItem('tavrin_transcription_lang', stored);
    expect(getTranscriptionLang()).toBe(expected);
    expect(localStorage.getItem('tavrin_transcription_lang')).toBe(stored);
  });

  it('an empty browser language gives Russian; reading stores nothing', () => {
    browserLanguage('');
    expect(getUiLang()).toBe('ru');
    expect(uiLocale()).toBe('ru-RU');
    browserLanguage('en-US');
    expect(uiLocale()).toBe('en-US');
    expect(localStorage.getItem('tavrin_ui_lang')).toBeNull();
  });

  it('a failing storage gives the defaults and swallows writes', async () => {
    browserLanguage('en-US');
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(getUiLang()).toBe('en');
    expect(getTranscriptionLang()).toBe('auto');
    expect(() => setTranscriptionLang('ru')).not.toThrow();
    await expect(setUiLang('ru')).resolves.toBe(true);
    expect(translate('lang_auto')).toBe('Auto');
  });

  it('setUiLang re-renders the marked texts at once; setTranscriptionLang re-renders nothing', async () => {
    document.body.innerHTML =
      '<span data-i18n="lang_auto">Авто</span><input data-i18n-ph="ph_password"><p id="built">готов слушать</p>';
    await setUiLang('en');
    expect(document.documentElement.lang).toBe('en');
    expect(document.querySelector('span').textContent).toBe('Auto');
    expect(document.querySelector('input').placeholder).toBe('Password');
    expect(document.getElementById('built').textContent).toBe('готов слушать');
    document.querySelector('span').textContent = 'changed';
    setTranscriptionLang('ru');
    expect(getTranscriptionLang()).toBe('ru');
    expect(document.querySelector('span').textContent).toBe('changed');
  });
});

describe('tf and applyTranslations', () => {
  it('fills billing_free_used in the Russian text; a missing value leaves its placeholder', () => {
    localStorage.setItem('tavrin_ui_lang', 'ru');
    expect(tf('billing_free_used', { used: '12 мин', total: '30 мин' })).toBe('Использовано 12 мин из 30 мин в этом месяце');
    expect(tf('billing_free_used', { used: 5 })).toBe('Использовано 5 из {total} в этом месяце');
  });

  it('replaces in the order given, so a later value fills a placeholder an earlier one brought in', () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    expect(tf('parallel_cap', { n: '{plan}', plan: 'Pro' })).toBe('up to Pro at once');
    expect(tf('parallel_cap', { plan: 'Pro', n: '{plan}' })).toBe('up to {plan} at once');
    expect(tf('history_retry_count', { n: '<b>3</b>' })).toBe('Attempts: <b>3</b>');
  });

  it('keeps the markup of marked elements that have child elements', () => {
    localStorage.setItem('tavrin_ui_lang', 'en');
    document.body.innerHTML = '<p data-i18n="status_idle">x <b>y</b></p><p data-i18n="no_such_key">z</p>';
    applyTranslations();
    expect(document.body.innerHTML).toBe('<p data-i18n="status_idle">x <b>y</b></p><p data-i18n="no_such_key">no_such_key</p>');
  });
});

describe('the tables a page loads', () => {
  // Fresh copies of the module, each noting which table modules it loads;
  // `failing` tables cannot be loaded.
  async function freshI18n({ stored = null, failing = [] } = {}) {
    vi.resetModules();
    const loaded = [];
    for (const lang of ['ru', 'en']) {
      vi.doMock(`../src/shared/strings/${lang}.js`, async (importOriginal) => {
        loaded.push(lang);
        if (failing.includes(lang)) throw new Error(`no ${lang} table`);
        return importOriginal();
      });
    }
    if (stored !== null) localStorage.setItem('tavrin_ui_lang', stored);
    const i18n = await import('../src/shared/i18n.js');
    return { i18n, loaded };
  }

  afterEach(() => {
    vi.doUnmock('../src/shared/strings/ru.js');
    vi.doUnmock('../src/shared/strings/en.js');
  });

  it.each([
    ['ru', 'ru', 'overlay_state_recording', 'Запись'],
    ['en', 'en', 'overlay_state_recording', 'Recording'],
    [null, 'en', 'lang_auto', 'Auto'], // the test browser speaks English
  ])('stored %s: only the %s table is loaded, before the module is ready', async (stored, lang, key, text) => {
    const { i18n, loaded } = await freshI18n({ stored });
    expect(loaded).toEqual([lang]);
    expect(i18n.translate(key)).toBe(text);
  });

  it('a language stored without its table keeps the texts, the locale and the mark in the loaded one', async () => {
    const { i18n, loaded } = await freshI18n({ stored: 'ru' });
    localStorage.setItem('tavrin_ui_lang', 'en');
    document.body.innerHTML = '<p data-i18n="status_idle">x</p>';
    i18n.applyTranslations();
    expect([i18n.translate('status_recording'), i18n.uiLocale(), document.documentElement.lang]).toEqual(['слушаю', 'ru-RU', 'ru']);
    expect(document.querySelector('p').textContent).toBe('готов слушать');
    expect(loaded).toEqual(['ru']);
    // loadUiLang follows the stored language, as the chip and the overlay do on apply-lang.
    expect(await i18n.loadUiLang()).toBe(true);
    expect([loaded, i18n.translate('status_recording'), i18n.uiLocale()]).toEqual([['ru', 'en'], 'listening', 'en-US']);
  });

  it('a switch loads the other table once, then stores, redraws and tells the listeners together', async () => {
    const { i18n, loaded } = await freshI18n({ stored: 'ru' });
    document.body.innerHTML = '<span data-i18n="lang_auto">Авто</span><input data-i18n-ph="ph_password">';
    const seen = [];
    i18n.onUiLangChange((lang) =>
      seen.push([lang, localStorage.getItem('tavrin_ui_lang'), document.querySelector('span').textContent, i18n.translate('status_idle')]));
    const switched = i18n.setUiLang('en');
    // Nothing changes before the table is there.
    expect([localStorage.getItem('tavrin_ui_lang'), document.querySelector('span').textContent, seen]).toEqual(['ru', 'Авто', []]);
    expect(await switched).toBe(true);
    expect(seen).toEqual([['en', 'en', 'Auto', 'ready']]);
    expect([document.querySelector('input').placeholder, document.documentElement.lang]).toEqual(['Password', 'en']);
    expect(await i18n.setUiLang('ru')).toBe(true);
    expect(await i18n.setUiLang('en')).toBe(true);
    expect(loaded).toEqual(['ru', 'en']);
    expect(seen.map(([lang, , text]) => [lang, text])).toEqual([['en', 'Auto'], ['ru', 'Авто'], ['en', 'Auto']]);
  });

  it('a table that cannot be loaded changes nothing and says so', async () => {
    const { i18n } = await freshI18n({ stored: 'ru', failing: ['en'] });
    document.body.innerHTML = '<span data-i18n="lang_auto">Авто</span>';
    const seen = [];
    i18n.onUiLangChange((lang) => seen.push(lang));
    expect(await i18n.setUiLang('en')).toBe(false);
    expect(await i18n.setUiLang('de')).toBe(false);
    expect([localStorage.getItem('tavrin_ui_lang'), document.querySelector('span').textContent, seen]).toEqual(['ru', 'Авто', []]);
    expect(i18n.translate('lang_auto')).toBe('Авто');
  });
});
