// A switch of the interface language for the whole client: the main page's
// texts (setUiLang and the redraws registered with it), the overlay and chip
// pages (`apply-lang`) and the tray menu (`set_tray_language`).
import * as native from '../shared/commands.js';
import { emitTo } from '../fw/event.js';
import { getUiLang, setUiLang } from '../shared/i18n.js';
import { failureText, log } from './log.js';

/** The windows whose pages draw their texts again on `apply-lang`. */
export const LANG_WINDOWS = Object.freeze(['overlay', 'chip']);

/** Gives the tray menu the interface language (the stored one by default); a failure is logged. */
export async function applyTrayLanguage(lang = getUiLang()) {
  try {
    await native.setTrayLanguage(lang);
  } catch (e) {
    log(`set_tray_language failed: ${failureText(e)}`);
  }
}

/**
 * Tells the overlay and chip pages and the tray menu the interface language
 * (the stored one by default): at the main page's start, which a stored
 * language may have changed since the other pages drew, and at every switch.
 */
export function announceUiLang(lang = getUiLang()) {
  for (const target of LANG_WINDOWS) {
    try {
      emitTo(target, 'apply-lang', { lang }).catch(() => {});
    } catch {
      // No such window to tell.
    }
  }
  applyTrayLanguage(lang);
}

/**
 * Stores `lang` ("ru" or "en") and redraws every page and the tray menu in
 * it, once its texts are loaded; false, and nothing changed, when they
 * cannot be.
 */
export async function switchUiLang(lang) {
  if (!(await setUiLang(lang))) {
    log(`the ${lang} texts cannot be loaded: the interface language stays`);
    return false;
  }
  announceUiLang(lang);
  return true;
}
