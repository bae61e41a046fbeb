// Settings screens: key names and combinations, the hotkey picker, the style
// picker, the languages, the accessibility row and the personal dictionary.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { installFakeService } from './fake-service.js';
import { $, useModuleEnvironment } from './page-harness.js';
import { PROCESSING_STYLES } from '../src/shared/i18n.js';
import RU from '../src/shared/strings/ru.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

const logged = useModuleEnvironment({ lang: 'ru' });

let ipc;
let svc;
let settings;

async function load({ answers = {}, failures = {}, routes = {} } = {}) {
  ipc = installFakeIpc({ answers: { get_hotkey: 'F5', get_style: 'clean', ...answers }, failures });
  svc = installFakeService(routes);
  const session = await import('../src/main/session.js');
  session.setSessionToken('tok');
  settings = await import('../src/main/settings.js');
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const key = (code, k, mods = {}) =>
  new KeyboardEvent('keydown', { code, key: k, bubbles: true, cancelable: true, ...mods });
const setPlatform = (platform) => vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);

describe('key names and combinations', () => {
  it('each physical key code has its key name', async () => {
    await load();
    const cases = [
      ['KeyA', 'A'], ['KeyZ', 'Z'], ['Digit0', '0'], ['Digit9', '9'], ['F5', 'F5'], ['F13', 'F13'],
      ['Space', 'Space'], ['Enter', 'Enter'], ['NumpadEnter', 'Enter'], ['Tab', 'Tab'], ['Escape', 'Escape'],
      ['Backspace', 'Backspace'], ['Delete', 'Delete'], ['Home', 'Home'], ['End', 'End'], ['PageUp', 'PageUp'],
      ['PageDown', 'PageDown'], ['ArrowUp', 'Up'], ['ArrowDown', 'Down'], ['ArrowLeft', 'Left'],
      ['ArrowRight', 'Right'], ['Minus', '-'], ['Equal', '='], ['BracketLeft', '['], ['BracketRight', ']'],
      ['Semicolon', ';'], ['Quote', "'"], ['Backquote', '`'], ['Comma', ','], ['Period', '.'], ['Slash', '/'],
      ['Backslash', '\\'], ['Numpad1', 'Numpad1'], ['CapsLock', 'CapsLock'], ['KeyAB', 'KeyAB'], ['F123', 'F123'],
    ];
    for (const [code, name] of cases) expect(settings.keyNameFromCode(code), code).toBe(name);
  });

  it('modifiers come first in the order Ctrl, Alt, Shift, Cmd', async () => {
    await load();
    const cases = [
      [{ code: 'KeyK' }, 'K'],
      [{ code: 'KeyK', shiftKey: true }, 'Shift+K'],
      [{ code: 'KeyK', shiftKey: true, metaKey: true }, 'Shift+Cmd+K'],
      [{ code: 'F7', metaKey: true, altKey: true, ctrlKey: true, shiftKey: true }, 'Ctrl+Alt+Shift+Cmd+F7'],
      [{ code: 'Numpad1', altKey: true }, 'Alt+Numpad1'],
    ];
    for (const [event, combo] of cases) expect(settings.comboFromKeyEvent(event)).toBe(combo);
  });

  it('a Mac shows symbols run together; elsewhere the text stays', async () => {
    await load();
    const cases = [
      ['Cmd+Shift+K', '⌘⇧K', 'Cmd+Shift+K'],
      ['Shift+Cmd+K', '⇧⌘K', 'Shift+Cmd+K'],
      ['Ctrl+Alt+F5', '⌃⌥F5', 'Ctrl+Alt+F5'],
      ['CmdOrCtrl+Option+Control+Meta+Super+A', '⌘⌥⌃⌘⌘A', 'CmdOrCtrl+Option+Control+Meta+Super+A'],
      ['F5', 'F5', 'F5'],
    ];
    const platform = setPlatform('MacIntel');
    for (const [combo, mac] of cases) expect(settings.hotkeyDisplayText(combo)).toBe(mac);
    platform.mockReturnValue('Linux x86_64');
    for (const [combo, , other] of cases) expect(settings.hotkeyDisplayText(combo)).toBe(other);
  });
});

describe('hotkey picker', () => {
  async function listen(opts) {
    await load(opts);
    settings.wireHotkeyPicker();
    $('hotkey-picker').click();
    await flush();
  }

  it('releases the grab while listening; modifiers alone keep it listening; Shift+K is set and shown', async () => {
    await listen();
    expect([$('hotkey-picker').classList.contains('hotkey-picker--listening'), $('hotkey-picker-label').textContent])
      .toEqual([true, 'Нажмите сочетание…']);
    expect(ipc.names()).toEqual(['suspend_hotkey']);
    const page = vi.fn();
    window.addEventListener('keydown', page);
    for (const [code, k] of [['ShiftLeft', 'Shift'], ['ControlLeft', 'Control'], ['MetaLeft', 'Meta'], ['AltRight', 'AltGraph']]) {
      const event = key(code, k, { shiftKey: k === 'Shift' });
      window.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    await flush();
    expect(ipc.names()).toEqual(['suspend_hotkey']);
    $('hotkey-picker').click(); // a click while listening does nothing
    await flush();
    expect(ipc.names()).toEqual(['suspend_hotkey']);
    window.dispatchEvent(key('KeyK', 'K', { shiftKey: true }));
    await flush();
    window.removeEventListener('keydown', page);
    expect(page).not.toHaveBeenCalled();
    expect(ipc.calls[1]).toEqual({ name: 'set_hotkey', args: { combo: 'Shift+K' } });
    expect(ipc.names().slice(2)).toEqual(['get_hotkey_refusal']);
    expect([$('hotkey-picker-label').textContent, $('hotkey-hint').textContent]).toEqual(['Shift+K', 'Shift+K']);
    expect($('hotkey-picker').classList.contains('hotkey-picker--listening')).toBe(false);
    expect(logged).toContain('hotkey changed → Shift+K');
    window.dispatchEvent(key('KeyL', 'l')); // no longer listening
    await flush();
    expect(ipc.names()).toHaveLength(3);
  });

  it('while the desktop has not answered, the picker shows the pressed combination and the hint the one in force', async () => {
    let bind;
    await listen({ answers: { set_hotkey: () => new Promise((resolve) => { bind = resolve; }) } });
    $('hotkey-hint').textContent = 'F5';
    window.dispatchEvent(key('F7', 'F7', { ctrlKey: true }));
    await flush();
    expect([$('hotkey-picker-label').textContent, $('hotkey-hint').textContent]).toEqual(['Ctrl+F7', 'F5']);
    expect(logged).not.toContain('hotkey changed → Ctrl+F7');
    bind(null);
    await flush();
    expect([$('hotkey-picker-label').textContent, $('hotkey-hint').textContent]).toEqual(['Ctrl+F7', 'Ctrl+F7']);
    expect(logged).toContain('hotkey changed → Ctrl+F7');
  });

  it('a choice the desktop binds tells again that the hotkey reaches every application', async () => {
    await listen({ answers: { get_hotkey_refusal: 'dismissed' } });
    await settings.noticeUnboundHotkey();
    const reach = () => document.querySelector('.hotkey-line span').textContent;
    expect(reach()).toBe('— запись в приложениях X11.');
    ipc.answer('get_hotkey_refusal', null);
    window.dispatchEvent(key('F7', 'F7', { ctrlKey: true }));
    await flush();
    expect(ipc.names().slice(-2)).toEqual(['set_hotkey', 'get_hotkey_refusal']);
    expect(reach()).toBe('— запись в любом приложении.');
  });

  it('Cmd and Shift with K set Shift+Cmd+K, shown on a Mac as ⇧⌘K', async () => {
    setPlatform('MacIntel');
    await listen();
    window.dispatchEvent(key('KeyK', 'K', { shiftKey: true, metaKey: true }));
    await flush();
    expect(ipc.calls[1]).toEqual({ name: 'set_hotkey', args: { combo: 'Shift+Cmd+K' } });
    expect($('hotkey-picker-label').textContent).toBe('⇧⌘K');
  });

  it('Escape takes the grab back and shows the stored combination; nothing is set', async () => {
    await listen({ answers: { get_hotkey: 'Ctrl+F7' } });
    window.dispatchEvent(key('Escape', 'Escape'));
    await flush();
    expect(ipc.names()).toEqual(['suspend_hotkey', 'resume_hotkey', 'get_hotkey']);
    expect([$('hotkey-picker-label').textContent, $('hotkey-hint').textContent]).toEqual(['Ctrl+F7', 'Ctrl+F7']);
    expect($('hotkey-picker').classList.contains('hotkey-picker--listening')).toBe(false);
  });

  it('a bare letter refused by the native side keeps the old combination', async () => {
    const refusal = "invalid shortcut 'K': `K` types a character: hold Ctrl, Alt or Super with it";
    await listen({ answers: { get_hotkey: 'F5' }, failures: { set_hotkey: refusal } });
    window.dispatchEvent(key('KeyK', 'k'));
    await flush();
    expect(ipc.calls.slice(1)).toEqual([
      { name: 'set_hotkey', args: { combo: 'K' } }, // the page refuses nothing itself
      { name: 'resume_hotkey', args: {} },
      { name: 'get_hotkey', args: {} },
    ]);
    expect($('hotkey-picker-label').textContent).toBe('F5');
    expect(logged).toContain(`set_hotkey failed: ${refusal}`);
    expect([$('hotkey-error').hidden, $('hotkey-error').textContent])
      .toEqual([false, 'Клавиша K печатает символ — добавьте к ней Ctrl, Alt или Super']);
  });

  it.each([
    ['taken', 'the combination is already taken by another application', 'Сочетание Ctrl+F7 уже занято другим приложением'],
    ['anything else', 'register: no display', 'Не удалось назначить сочетание Ctrl+F7'],
  ])('a combination refused as %s says so under the picker; listening again takes it away', async (_, refusal, shown) => {
    await listen({ answers: { get_hotkey: 'F5' }, failures: { set_hotkey: refusal } });
    window.dispatchEvent(key('F7', 'F7', { ctrlKey: true }));
    await flush();
    expect([$('hotkey-error').hidden, $('hotkey-error').textContent]).toEqual([false, shown]);
    $('hotkey-picker').click();
    await flush();
    expect($('hotkey-error').hidden).toBe(true);
    window.dispatchEvent(key('Escape', 'Escape'));
    await flush();
  });

  it('leaving the window while listening ends it and takes the grab back', async () => {
    await listen({ answers: { get_hotkey: 'F6' } });
    window.dispatchEvent(new Event('blur'));
    await flush();
    expect(ipc.names()).toEqual(['suspend_hotkey', 'resume_hotkey', 'get_hotkey']);
    expect($('hotkey-picker-label').textContent).toBe('F6');
    window.dispatchEvent(key('KeyK', 'k', { ctrlKey: true }));
    await flush();
    expect(ipc.names()).not.toContain('set_hotkey');
  });

  it('at sign-in the stored combination fills the label and the keycap; a failure is logged', async () => {
    await load({ answers: { get_hotkey: 'Alt+Space' } });
    await settings.loadHotkey();
    expect([$('hotkey-picker-label').textContent, $('hotkey-hint').textContent]).toEqual(['Alt+Space', 'Alt+Space']);
    ipc.reject('get_hotkey', 'settings unreadable');
    await settings.loadHotkey();
    expect(logged).toContain('failed to load hotkey: settings unreadable');
    expect($('hotkey-hint').textContent).toBe('Alt+Space');
  });
});

describe('processing style', () => {
  it.each([
    ['essence', 'clean', ['clean']],
    ['telegram', 'clean', ['clean']],
    ['prompt', 'clean', ['clean']],
    ['poet', 'poet', []],
    ['mystery', 'mystery', []],
  ])('a stored %s shows %s, storing a retired name again', async (stored, shown, saved) => {
    await load({ answers: { get_style: stored } });
    await settings.loadStyle();
    expect(ipc.calls.filter((c) => c.name === 'set_style').map((c) => c.args.style)).toEqual(saved);
    expect($('style-hint').textContent).toBe(RU[`style_hint_${shown}`] ?? '');
    if (PROCESSING_STYLES.includes(shown)) expect($('style-picker').value).toBe(shown);
  });

  it('the hint follows a language change, before and after a style is shown; an unknown style has none', async () => {
    await load();
    const { setUiLang } = await import('../src/shared/i18n.js');
    await setUiLang('en');
    expect($('style-hint').textContent).toBe('Remove fillers, add punctuation, split into paragraphs');
    settings.showStyle('task');
    expect($('style-hint').textContent).toBe('Action item: context, what to do, deadline');
    await setUiLang('ru');
    expect($('style-hint').textContent).toBe('Action-item: контекст, что сделать, срок');
    settings.showStyle('mystery');
    await setUiLang('en');
    expect($('style-hint').textContent).toBe('');
  });

  it('the picker stores the choice; a refusal shows the stored style again', async () => {
    await load({ answers: { get_style: 'telegram' } });
    settings.wireStylePicker();
    $('style-picker').value = 'brief';
    $('style-picker').dispatchEvent(new Event('change'));
    await flush();
    expect(ipc.calls).toEqual([{ name: 'set_style', args: { style: 'brief' } }]);
    expect($('style-hint').textContent).toBe('Только суть, маркированные пункты');
    expect(logged).toContain('style → brief');

    ipc.reject('set_style', 'unknown style');
    $('style-picker').value = 'post';
    $('style-picker').dispatchEvent(new Event('change'));
    await flush();
    expect(logged).toContain('set_style failed: unknown style');
    expect([$('style-picker').value, $('style-hint').textContent]).toEqual(['clean', RU.style_hint_clean]);
    expect(ipc.names()).not.toContain('fw:event.emit_to'); // the overlay hears at the next start
  });
});

describe('language pickers', () => {
  it('take the stored languages; the interface picker re-renders and tells the overlay, the chip and the tray', async () => {
    localStorage.setItem('tavrin_transcription_lang', 'en');
    await load();
    settings.wireLanguagePickers();
    expect([$('ui-lang-picker').value, $('transcription-lang-picker').value]).toEqual(['ru', 'en']);
    $('ui-lang-picker').value = 'en';
    $('ui-lang-picker').dispatchEvent(new Event('change'));
    await vi.waitFor(() => expect(ipc.names()).toContain('set_tray_language'));
    expect(localStorage.getItem('tavrin_ui_lang')).toBe('en');
    expect(document.querySelector('[data-i18n="settings_title"]').textContent).toBe('Settings');
    expect(ipc.calls).toEqual([
      { name: 'fw:event.emit_to', args: { target: 'overlay', event: 'apply-lang', payload: { lang: 'en' } } },
      { name: 'fw:event.emit_to', args: { target: 'chip', event: 'apply-lang', payload: { lang: 'en' } } },
      { name: 'set_tray_language', args: { lang: 'en' } },
    ]);
    $('transcription-lang-picker').value = 'auto';
    $('transcription-lang-picker').dispatchEvent(new Event('change'));
    expect(localStorage.getItem('tavrin_transcription_lang')).toBe('auto');
    expect(ipc.calls).toHaveLength(3);
  });
});

describe('accessibility row', () => {
  it('hidden while insertion works, shown with the grant button otherwise; a failing check changes nothing', async () => {
    await load({ answers: { check_accessibility: true } });
    await settings.refreshAccessibilityRow();
    expect($('accessibility-row').hidden).toBe(true);
    expect(logged).toContain('accessibility: OK');
    ipc.answer('check_accessibility', false);
    await settings.refreshAccessibilityRow();
    expect($('accessibility-row').hidden).toBe(false);
    expect([$('accessibility-grant-btn').disabled, $('accessibility-grant-btn').textContent]).toEqual([false, 'Дать доступ']);
    expect($('accessibility-hint').textContent).toMatch(/^Нужен, чтобы вставлять текст прямо в поле/);
    expect($('accessibility-hint').textContent).not.toMatch(/macOS/);
    expect(logged).toContain('accessibility: NOT GRANTED — откройте Настройки → «Дать доступ»');
    ipc.reject('check_accessibility', 'bus gone');
    await settings.refreshAccessibilityRow();
    expect($('accessibility-row').hidden).toBe(false);
    expect(logged).toContain('accessibility check failed: bus gone');
  });

  it('a refused request offers the desktop settings; later clicks ask again and open them', async () => {
    await load({ answers: { check_accessibility: false, request_accessibility: false } });
    await settings.refreshAccessibilityRow();
    settings.wireAccessibilityButton();
    settings.wireAccessibilityButton(); // installed once
    $('accessibility-grant-btn').click();
    expect([$('accessibility-grant-btn').disabled, $('accessibility-grant-btn').textContent]).toEqual([true, 'Запрашиваем…']);
    await flush();
    expect(ipc.names().filter((n) => n === 'request_accessibility')).toHaveLength(1);
    expect($('accessibility-hint').textContent).toMatch(/^Если не получилось — откройте настройки специальных возможностей/);
    expect([$('accessibility-grant-btn').disabled, $('accessibility-grant-btn').textContent]).toEqual([false, 'Открыть Настройки']);
    expect(ipc.names()).not.toContain('fw:opener.open_accessibility_settings');

    ipc.reject('fw:opener.open_accessibility_settings', 'opener: no accessibility settings found');
    $('accessibility-grant-btn').click();
    await flush();
    expect(ipc.names().filter((n) => n === 'request_accessibility')).toHaveLength(2);
    expect(ipc.names().filter((n) => n === 'fw:opener.open_accessibility_settings')).toHaveLength(1);
    expect(ipc.names()).not.toContain('fw:opener.open_url');
    expect(logged).toContain('accessibility settings not opened: opener: no accessibility settings found');

    ipc.answer('fw:opener.open_accessibility_settings', null);
    ipc.answer('request_accessibility', true);
    $('accessibility-grant-btn').click();
    await flush();
    expect(logged).toContain('accessibility settings opened');
    expect(logged).toContain('accessibility: granted');
    expect($('accessibility-row').hidden).toBe(true);
  });

  it('a failing request restores the grant button', async () => {
    await load({ answers: { check_accessibility: false }, failures: { request_accessibility: 'no bus' } });
    await settings.refreshAccessibilityRow();
    settings.wireAccessibilityButton();
    $('accessibility-grant-btn').click();
    await flush();
    expect([$('accessibility-grant-btn').disabled, $('accessibility-grant-btn').textContent]).toEqual([false, 'Дать доступ']);
    expect(logged).toContain('accessibility request failed: no bus');
  });
});

describe('personal dictionary', () => {
  const chips = () => [...$('dict-list').children].map((li) => [
    li.querySelector('.dict-chip__text').textContent, li.querySelector('button').getAttribute('aria-label')]);

  it('the markup limits the field and hides the list at first', async () => {
    await load();
    const input = $('dict-input');
    expect([input.maxLength, input.getAttribute('autocomplete'), input.getAttribute('spellcheck'), input.dataset.i18nPh])
      .toEqual([64, 'off', 'false', 'ph_dict']);
    expect([$('dict-list').hidden, $('dict-error').hidden, $('dict-empty').hidden]).toEqual([true, true, false]);
  });

  it('loads and draws the terms as text, each with its remove button', async () => {
    await load({ routes: { 'GET /dictionary': { body: { terms: ['Kubernetes', '<b>ТАВРИН</b>'] } } } });
    await settings.loadDictionary();
    expect(chips()).toEqual([['Kubernetes', 'Удалить «Kubernetes»'], ['<b>ТАВРИН</b>', 'Удалить «<b>ТАВРИН</b>»']]);
    expect($('dict-list').querySelector('b')).toBeNull();
    expect([$('dict-list').hidden, $('dict-empty').hidden]).toEqual([false, true]);
    expect(svc.requests[0].headers.get('authorization')).toBe('Bearer tok');

    svc.routes['GET /dictionary'] = { status: 503, body: {} };
    await settings.loadDictionary();
    expect(logged).toContain('dictionary GET 503');
    expect(chips()).toHaveLength(2);
    svc.routes['GET /dictionary'] = { body: {} };
    await settings.loadDictionary();
    expect([$('dict-list').hidden, $('dict-empty').hidden]).toEqual([true, false]);
  });

  it.each([
    ['409', { status: 409, body: { error: 'duplicate' } }, 'Этот термин уже в словаре', 'Kafka'],
    ['422', { status: 422, body: { error: 'limit' } }, 'Достигнут лимит (100 терминов) или термин слишком длинный (макс. 64 символа)', 'Kafka'],
    ['500', { status: 500, body: {} }, 'Не удалось добавить — попробуйте ещё раз', 'Kafka'],
    ['2xx', { body: { terms: ['Kafka'] } }, '', ''],
    ['unreadable 2xx', { body: 'not json' }, 'Ошибка соединения', 'Kafka'],
    ['network', new TypeError('Load failed'), 'Ошибка соединения', 'Kafka'],
  ])('an addition answered %s', async (_, answer, message, left) => {
    await load({ routes: { 'POST /dictionary': answer } });
    settings.wireDictionary();
    $('dict-input').value = '  Kafka ';
    $('dict-add-btn').click();
    expect($('dict-add-btn').disabled).toBe(true);
    await vi.waitFor(() => expect($('dict-add-btn').disabled).toBe(false));
    const [request] = svc.to('/dictionary');
    expect([request.method, request.body, request.headers.get('content-type')]).toEqual(['POST', { term: 'Kafka' }, 'application/json']);
    expect([$('dict-error').textContent, $('dict-error').hidden]).toEqual([message, message === '']);
    expect($('dict-input').value).toBe(left === '' ? '' : '  Kafka ');
    if (message === '') expect(chips()).toEqual([['Kafka', 'Удалить «Kafka»']]);
    if (message === 'Ошибка соединения') expect(logged.some((l) => l.startsWith('dictionary add error: '))).toBe(true);
  });

  it('a failed addition\'s message goes once the field holds another text, and stays while it holds that term', async () => {
    await load({ routes: { 'POST /dictionary': { status: 409, body: { error: 'duplicate' } } } });
    settings.wireDictionary();
    const typed = (value) => {
      $('dict-input').value = value;
      $('dict-input').dispatchEvent(new Event('input'));
      return $('dict-error').hidden;
    };
    $('dict-input').value = 'Kafka';
    $('dict-add-btn').click();
    await vi.waitFor(() => expect($('dict-error').hidden).toBe(false));
    expect([typed('Kafka '), typed('Kafk'), typed('Kafka')]).toEqual([false, true, true]);
  });

  it('blanks only send nothing; Enter adds; an earlier message is cleared', async () => {
    await load({ routes: { 'POST /dictionary': { body: { terms: ['k8s'] } } } });
    settings.wireDictionary();
    $('dict-error').textContent = 'Этот термин уже в словаре';
    $('dict-error').hidden = false;
    $('dict-input').value = '   ';
    $('dict-add-btn').click();
    await flush();
    expect(svc.requests).toHaveLength(0);
    expect($('dict-error').hidden).toBe(false);
    $('dict-input').value = 'k8s';
    const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true });
    $('dict-input').dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(chips()).toEqual([['k8s', 'Удалить «k8s»']]));
    expect($('dict-error').hidden).toBe(true);
  });

  it.each([
    ['2xx', { body: { terms: ['b'] } }, '', [['b', 'Удалить «b»']]],
    ['404 (removed elsewhere)', { status: 404, body: { terms: ['b'] } }, '', [['b', 'Удалить «b»']]],
    ['404 without terms', { status: 404, body: { error: 'not found' } }, '', []],
    ['500', { status: 500, body: {} }, 'Не удалось удалить — попробуйте ещё раз', [['a', 'Удалить «a»'], ['b', 'Удалить «b»']]],
    ['network', new TypeError('Load failed'), 'Ошибка соединения', [['a', 'Удалить «a»'], ['b', 'Удалить «b»']]],
  ])('a removal answered %s', async (_, answer, message, left) => {
    await load({ routes: { 'DELETE /dictionary': answer } });
    settings.renderDictionary(['a', 'b']);
    $('dict-list').querySelector('button').click();
    await flush();
    await vi.waitFor(() => expect(svc.to('/dictionary')).toHaveLength(1));
    await flush();
    expect(svc.requests[0].body).toEqual({ term: 'a' });
    expect(svc.requests[0].method).toBe('DELETE');
    expect($('dict-error').textContent).toBe(message);
    expect(chips()).toEqual(left);
    if (left.length === 0) expect($('dict-empty').hidden).toBe(false);
  });
});
