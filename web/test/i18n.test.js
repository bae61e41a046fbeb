import { afterEach, describe, expect, it, vi } from 'vitest';
import { applyTranslations, getUiLang, tf, translate } from '../src/i18n.js';

afterEach(() => {
  localStorage.clear();
  vi.unstubAllGlobals();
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

  it('is read from storage on every lookup', () => {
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
