// The first-run dialog through the page's own start: its steps and buttons,
// the language, the permissions, the finish and its return at later sign-ins.
import { describe, expect, it, vi } from 'vitest';
import { $, settle, startMainPage, usePageEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));

usePageEnvironment();

const SESSION = { token: 'tok-stored', email: 'ann@example.org' };
const DONE_KEY = 'tavrin_onboarding_done';

const modalShown = () => !$('onboarding-modal').hidden;
const visibleSteps = () => [1, 2, 3].filter((n) => !$(`onboard-step-${n}`).hidden);
const activeDots = () =>
  [...document.querySelectorAll('.onboard-dot--active')].map((d) => Number(d.dataset.step));
const buttons = () =>
  ['back', 'next', 'finish'].filter((b) => !$(`onboard-${b}-btn`).hidden);
const tutorial = () => [$('onboard-tutorial-s1').textContent, $('onboard-tutorial-s3').textContent];

async function signedIn(options = {}) {
  const page = await startMainPage({ session: SESSION, ...options });
  await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
  return page;
}

async function signOutAndIn() {
  $('logout-btn').click();
  await vi.waitFor(() => expect($('app-main').hidden).toBe(true));
  // The footer is written late in the start: its return marks the start's end.
  $('app-version').textContent = '…';
  const { beginSession } = await import('../src/main/session.js');
  beginSession('tok-2', 'bob@example.org');
  await vi.waitFor(() => expect($('app-version').textContent).toBe('v2.0.0-75'));
}

describe('steps', () => {
  it('walks forward and back, each step with its dot and buttons', async () => {
    await signedIn();
    expect(modalShown()).toBe(true);
    const cases = [
      [null, 1, ['next']],
      ['next', 2, ['back', 'next']],
      ['next', 3, ['back', 'finish']],
      ['back', 2, ['back', 'next']],
      ['back', 1, ['next']],
    ];
    for (const [click, step, shown] of cases) {
      if (click) $(`onboard-${click}-btn`).click();
      expect([visibleSteps(), activeDots(), buttons()], `${click} → ${step}`).toEqual([[step], [step], shown]);
    }
  });

  it('clamps to the three steps when asked for one outside them', async () => {
    await signedIn();
    const { advanceOnboarding } = await import('../src/main/onboarding.js');
    for (const [asked, step] of [[0, 1], [4, 3], [2, 2]]) {
      advanceOnboarding(asked);
      expect([visibleSteps(), activeDots()], String(asked)).toEqual([[step], [step]]);
    }
  });

  it('left at step 2 it shows again at step 2 after a sign-out and a new sign-in', async () => {
    await signedIn();
    $('onboard-next-btn').click();
    await signOutAndIn();
    expect(modalShown()).toBe(true);
    expect([visibleSteps(), activeDots(), buttons()]).toEqual([[2], [2], ['back', 'next']]);
  });
});

describe('language and hotkey lines', () => {
  it('English chosen in step 1 while Russian is stored: texts, picker, overlay, mark and hotkey lines follow', async () => {
    const { ipc } = await signedIn({ answers: { get_hotkey: 'Ctrl+Alt+K' } });
    expect(tutorial()).toEqual([
      'Нажмите Ctrl+Alt+K — начать запись',
      'Нажмите Ctrl+Alt+K снова — запись остановится, текст вставится туда, где стоит курсор',
    ]);
    expect($('onboard-lang-ru').classList.contains('onboard-lang-btn--active')).toBe(true);
    $('onboard-lang-en').click();
    await vi.waitFor(() => expect(ipc.calls.filter((c) => c.name === 'set_tray_language').at(-1).args).toEqual({ lang: 'en' }));
    expect(localStorage.getItem('tavrin_ui_lang')).toBe('en');
    expect($('ui-lang-picker').value).toBe('en');
    expect(ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === 'apply-lang').map((c) => c.args))
      .toEqual([
        // at the page start, then at the choice
        { target: 'overlay', event: 'apply-lang', payload: { lang: 'ru' } },
        { target: 'chip', event: 'apply-lang', payload: { lang: 'ru' } },
        { target: 'overlay', event: 'apply-lang', payload: { lang: 'en' } },
        { target: 'chip', event: 'apply-lang', payload: { lang: 'en' } },
      ]);
    expect(ipc.calls.filter((c) => c.name === 'set_tray_language').at(-1).args).toEqual({ lang: 'en' });
    expect(['ru', 'en'].map((l) => $(`onboard-lang-${l}`).classList.contains('onboard-lang-btn--active'))).toEqual([false, true]);
    expect($('onboard-next-btn').textContent).toBe('Next');
    $('onboard-next-btn').click();
    $('onboard-next-btn').click();
    expect($('onboard-step-3').querySelector('h2').textContent).toBe('How ТАВРИН works');
    expect(tutorial()).toEqual([
      'Press Ctrl+Alt+K — start recording',
      'Press Ctrl+Alt+K again — recording stops and text inserts where your cursor is',
    ]);
  });

  it('a failing overlay message does not stop the language change', async () => {
    await signedIn({ failures: { 'fw:event.emit_to': 'no window overlay' } });
    $('onboard-lang-en').click();
    await vi.waitFor(() => expect(document.documentElement.lang).toBe('en'));
    expect([localStorage.getItem('tavrin_ui_lang'), $('onboard-finish-btn').textContent]).toEqual(['en', 'Done']);
  });

  it.each([
    ['the stored combination', { answers: { get_hotkey: 'Ctrl+Shift+K' } }, 'Linux x86_64', 'Ctrl+Shift+K'],
    ['its symbols on a Mac', { answers: { get_hotkey: 'Shift+Cmd+K' } }, 'MacIntel', '⇧⌘K'],
    ['F5 when get_hotkey fails', { failures: { get_hotkey: 'settings unreadable' } }, 'Linux x86_64', 'F5'],
  ])('step 3 names %s', async (_, options, platform, shown) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
    await signedIn(options);
    expect(tutorial().map((line) => line.includes(` ${shown} `))).toEqual([true, true]);
  });
});

describe('permissions', () => {
  const granted = (what) => [!$(`onboard-${what}-btn`).hidden, !$(`onboard-${what}-granted`).hidden];

  it.each([
    ['true: the mark replaces the button, the settings row goes', { request_accessibility: true }, {}, [false, true], true],
    ['false: the button and the row stay', { request_accessibility: false }, {}, [true, false], false],
    ['a failure: the button and the row stay', {}, { request_accessibility: 'no accessibility bus' }, [true, false], false],
  ])('accessibility answering %s', async (_, answers, failures, shown, rowHidden) => {
    const { ipc } = await signedIn({ answers: { check_accessibility: false, ...answers }, failures });
    expect($('accessibility-row').hidden).toBe(false);
    $('onboard-a11y-btn').click();
    await settle();
    expect(ipc.names().filter((n) => n === 'request_accessibility')).toHaveLength(1);
    expect(granted('a11y')).toEqual(shown);
    // The row under the dialog follows the answer at once, not at the next focus.
    expect($('accessibility-row').hidden).toBe(rowHidden);
  });

  it('a granted microphone stops every track at once and shows the mark', async () => {
    const tracks = [{ stop: vi.fn() }, { stop: vi.fn() }];
    const getUserMedia = vi.fn(async () => ({ getTracks: () => tracks }));
    vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', language: 'ru', mediaDevices: { getUserMedia } });
    await signedIn();
    $('onboard-mic-btn').click();
    await settle();
    expect(getUserMedia.mock.calls).toEqual([[{ audio: true, video: false }]]);
    expect(tracks.map((t) => t.stop.mock.calls.length)).toEqual([1, 1]);
    expect(granted('mic')).toEqual([false, true]);
  });

  const noDevice = () => Promise.reject(new DOMException('no device was found amongst 0 devices', 'NotFoundError'));
  it.each([
    ['a refusal', () => Promise.reject(new DOMException('denied', 'NotAllowedError')), 'NotAllowedError: denied'],
    ['no media devices', null, 'TypeError'],
    ['no capture device in the web engine', noDevice, 'NotFoundError'],
  ])('%s: the recorder cannot open one either: button kept, the reason shown', async (_, request, logged) => {
    const mediaDevices = request ? { getUserMedia: vi.fn(request) } : undefined;
    vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', language: 'ru', mediaDevices });
    await signedIn({ failures: { check_microphone: 'no input device' } });
    $('onboard-mic-btn').click();
    await settle();
    expect(granted('mic')).toEqual([true, false]);
    expect($('onboard-mic-failed').hidden).toBe(false);
    expect($('onboard-mic-failed').textContent).toBe('Не удалось открыть микрофон. Проверьте, что он подключён, и нажмите ещё раз.');
    const lines = console.log.mock.calls.map(([l]) => l);
    expect(lines.find((l) => l.includes('microphone not granted'))).toContain(logged);
    expect(lines).toContain('[tavrin] onboarding: the recorder cannot open the microphone: no input device');
  });

  it('no capture device in the web engine, but the recorder opens the microphone: the step passes', async () => {
    vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64', language: 'ru', mediaDevices: { getUserMedia: vi.fn(noDevice) } });
    const { ipc } = await signedIn({ answers: { check_microphone: true } });
    $('onboard-mic-btn').click();
    await settle();
    expect(ipc.names()).toContain('check_microphone');
    expect(granted('mic')).toEqual([false, true]);
    expect($('onboard-mic-failed').hidden).toBe(true);
  });
});

describe('finish', () => {
  it('stores "1", closes, and a new sign-in in the same page does not show it again', async () => {
    await signedIn();
    $('onboard-next-btn').click();
    $('onboard-next-btn').click();
    $('onboard-finish-btn').click();
    expect([localStorage.getItem(DONE_KEY), modalShown()]).toEqual(['1', false]);
    await signOutAndIn();
    expect(modalShown()).toBe(false);
  });

  it('a failing storage write still closes it; the next sign-in shows it again where it was left', async () => {
    const setItem = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (key, value) {
      if (key === DONE_KEY) throw new DOMException('quota', 'QuotaExceededError');
      return setItem.call(this, key, value);
    });
    await signedIn();
    $('onboard-next-btn').click();
    $('onboard-next-btn').click();
    $('onboard-finish-btn').click();
    expect(modalShown()).toBe(false);
    await signOutAndIn();
    expect([modalShown(), visibleSteps()]).toEqual([true, [3]]);
  });

  it.each([
    ['"1"', '1', false],
    ['any other non-empty value', 'yes', false],
    ['an empty value', '', true],
    ['nothing', null, true],
  ])('with %s stored at the start the dialog shows: %s', async (_, stored, shown) => {
    if (stored !== null) localStorage.setItem(DONE_KEY, stored);
    await signedIn();
    expect(modalShown()).toBe(shown);
  });

  it('an unreadable storage counts as not finished', async () => {
    const getItem = Storage.prototype.getItem;
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(function (key) {
      if (key === DONE_KEY) throw new DOMException('denied', 'SecurityError');
      return getItem.call(this, key);
    });
    await signedIn();
    expect(modalShown()).toBe(true);
  });
});
