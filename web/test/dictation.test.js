// The dictation controller: start, stop and cancel orders, the overlay
// tickets, and presses that overlap.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred } from './fake-service.js';
import { useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/delivery.js', () => ({ deliverRecording: vi.fn(), prepareDelivery: vi.fn(() => ({ form: null })) }));

const TARGET = { pid: 4242, window_title: 'Editor — notes.txt' };
const wavOf = (n) => new Array(n).fill(7);

let ipc;
let dictation;
let delivery;
let state;

async function load(answers = {}, failures = {}) {
  ipc = installFakeIpc({
    answers: {
      'fw:window.all_windows': ['main', 'overlay', 'chip'],
      is_recording: false,
      capture_target: TARGET,
      stop_recording: wavOf(4000),
      get_style: 'telegram',
      ...answers,
    },
    failures,
  });
  dictation = await import('../src/main/dictation.js');
  delivery = await import('../src/main/delivery.js');
  ({ state } = await import('../src/main/dictation-state.js'));
}

// The calls that matter for the order, with the event name for emits.
function trail() {
  return ipc.calls
    .filter((c) => !['fw:event.emit', 'append_transcription_log'].includes(c.name))
    .map((c) => (c.name === 'fw:event.emit_to' ? `${c.args.event}=${JSON.stringify(c.args.payload)}` : c.name));
}

const sentTo = (event) => ipc.calls.filter((c) => c.name === 'fw:event.emit_to' && c.args.event === event).map((c) => c.args.payload);
const toastTitles = () => [...document.querySelectorAll('.toast__title')].map((t) => t.textContent);

const logged = useModuleEnvironment({ lang: 'ru' });

async function press() {
  const done = dictation.toggleDictation();
  await vi.advanceTimersByTimeAsync(1000);
  await done;
}

describe('start', () => {
  it('captures, records, shows the overlay, then starts the side work and logs the ramp', async () => {
    await load();
    await press();
    expect(trail()).toEqual([
      'is_recording',
      'capture_target',
      'start_recording',
      'overlay-state={"state":"recording","text":""}',
      'fw:window.all_windows',
      'fw:window.show',
      'configure_overlay',
      'overlay-visible=true',
      'get_style',
      'overlay-style={"style":"clean"}',
    ]);
    const id = state.currentRequestId;
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(ipc.calls.find((c) => c.name === 'capture_target').args).toEqual({ requestId: id });
    expect(ipc.calls.find((c) => c.name === 'start_recording').args).toEqual({ streaming: false });
    expect(logged).toEqual(['target captured: "Editor — notes.txt" (pid=4242)', 'overlay shown', 'recording started']);
    const ramp = JSON.parse(ipc.calls.find((c) => c.name === 'append_transcription_log').args.entry);
    expect(Object.keys(ramp)).toEqual(['ts', 'event', 'sid', 'first_tick_sec', 'fast_step_sec', 'fast_until_sec', 'tick_sec', 'window_sec']);
    expect(ramp).toMatchObject({ event: 'recording_start_ramp', sid: id.slice(0, 8), first_tick_sec: 1, fast_step_sec: 2, fast_until_sec: 10, tick_sec: 5, window_sec: 7 });
    expect(state.dictationState).toBe('recording');
    expect(document.getElementById('status').className).toBe('status status--recording');
    expect(document.querySelector('#status .status__label').textContent).toBe('слушаю');
  });

  it('stops a native recording left running first and drops its audio; a null pid shows "?"', async () => {
    await load({ is_recording: true, capture_target: { pid: null, window_title: '' } });
    await press();
    expect(trail().slice(0, 4)).toEqual(['is_recording', 'stop_recording', 'capture_target', 'start_recording']);
    expect(logged[0]).toBe('target captured: "" (pid=?)');
    expect(delivery.deliverRecording).not.toHaveBeenCalled();
  });

  it('tries start_recording again after 400 ms', async () => {
    let tries = 0;
    await load({
      start_recording: () => {
        tries += 1;
        if (tries === 1) throw 'already recording';
        return null;
      },
    });
    const done = dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(399);
    expect(tries).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(tries).toBe(2);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(state.dictationState).toBe('recording');
  });

  it('a second failure stops, releases the target, stays idle and says so, with no overlay', async () => {
    await load({}, { start_recording: 'no input device' });
    await press();
    const id = ipc.calls.find((c) => c.name === 'capture_target').args.requestId;
    expect(trail()).toEqual([
      'is_recording',
      'capture_target',
      'start_recording',
      'start_recording',
      'overlay-state={"state":"idle","text":""}',
      'stop_recording',
      'cancel_target',
    ]);
    expect(ipc.calls.find((c) => c.name === 'cancel_target').args).toEqual({ requestId: id });
    expect(logged.at(-1)).toBe('start failed: no input device');
    expect([state.dictationState, state.currentRequestId]).toEqual(['idle', null]);
    expect(toastTitles()).toEqual(['Не удалось начать запись']);
  });

  it('a failed capture is a failed start', async () => {
    await load({}, { capture_target: 'bus gone' });
    await press();
    expect(ipc.names()).not.toContain('start_recording');
    expect(logged).toEqual(['start failed: bus gone']);
    expect(document.querySelector('.toast__msg')).toBeNull();
  });

  // The recorder's refusal names the microphone, as the first-run step does.
  it.each([
    ['no input device', 'Микрофон не найден. Подключите его и попробуйте снова.'],
    ['timed out waiting for the audio thread', 'Не удалось открыть микрофон. Проверьте, что он подключён.'],
    ['Connection refused', 'Не удалось открыть микрофон. Проверьте, что он подключён.'],
  ])('a recorder that refuses twice with "%s" says why: %s', async (error, message) => {
    await load({}, { start_recording: error });
    await press();
    expect(toastTitles()).toEqual(['Не удалось начать запись']);
    expect([...document.querySelectorAll('.toast__msg')].map((m) => m.textContent)).toEqual([message]);
  });
});

describe('stop', () => {
  it.each([
    [3999, false],
    [4000, true],
  ])('a WAV of %i bytes is delivered: %s', async (bytes, delivered) => {
    await load({ stop_recording: wavOf(bytes) });
    await press();
    const id = state.currentRequestId;
    state.previewText = 'последний показ';
    ipc.calls.length = 0;
    await press();
    expect(logged).toContain(`captured ${bytes} bytes WAV total`);
    expect(logged.includes('too short — skipping')).toBe(!delivered);
    expect(state.currentRequestId).toBeNull();
    expect(sentTo('overlay-state')).toEqual([{ state: 'idle', text: 'последний показ' }]);
    if (delivered) {
      // The upload is prepared before the hide and handed to the delivery
      // with the hide, which its paste waits for.
      expect(delivery.prepareDelivery).toHaveBeenCalledWith(wavOf(bytes), id, expect.any(Function));
      const prepared = delivery.prepareDelivery.mock.results[0].value;
      expect(delivery.deliverRecording).toHaveBeenCalledWith(wavOf(bytes), id, prepared);
      expect(ipc.names()).not.toContain('cancel_target');
    } else {
      expect(delivery.prepareDelivery).not.toHaveBeenCalled();
      expect(delivery.deliverRecording).not.toHaveBeenCalled();
      expect(ipc.calls.find((c) => c.name === 'cancel_target').args).toEqual({ requestId: id });
    }
  });

  it('delivers as soon as the stop answers, and turns idle once the overlay has gone', async () => {
    await load();
    await press();
    ipc.calls.length = 0;
    const done = dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(0);
    expect(trail()).toEqual(['stop_recording', 'fw:window.all_windows', 'overlay-visible=false']);
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(219);
    expect(state.dictationState).toBe('recording');
    expect(ipc.names()).not.toContain('fw:window.hide');
    await vi.advanceTimersByTimeAsync(1);
    await done;
    expect(trail().slice(3)).toEqual(['fw:window.hide', 'overlay-state={"state":"idle","text":""}']);
    expect(logged.slice(-2)).toEqual(['captured 4000 bytes WAV total', 'overlay hidden']);
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
  });

  it('a delivery ready to paste during the fade has the window hidden at once, and waits for it', async () => {
    await load();
    await press();
    ipc.calls.length = 0;
    const done = dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(50);
    expect(ipc.names()).not.toContain('fw:window.hide');
    const [, , overlayGone] = delivery.prepareDelivery.mock.calls[0];
    let gone = false;
    overlayGone().then(() => (gone = true));
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(gone).toBe(true);
    expect(trail().slice(3)).toEqual(['fw:window.hide', 'overlay-state={"state":"idle","text":""}']);
    expect(logged.slice(-2)).toEqual(['captured 4000 bytes WAV total', 'overlay hidden']);
    // Asked again, it answers at once: the overlay has gone.
    await overlayGone();
    expect(ipc.names().filter((n) => n === 'fw:window.hide')).toHaveLength(1);
  });

  it('fades the overlay out while the stop answers, and hides the window only once it has', async () => {
    const answer = deferred();
    await load();
    await press();
    ipc.answer('stop_recording', () => answer.promise);
    ipc.calls.length = 0;
    const done = dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(500);
    expect(trail()).toEqual(['stop_recording', 'fw:window.all_windows', 'overlay-visible=false']);
    expect(state.dictationState).toBe('recording');
    expect(delivery.prepareDelivery).not.toHaveBeenCalled();
    answer.resolve(wavOf(4000));
    await vi.advanceTimersByTimeAsync(0);
    await done;
    expect(trail().slice(3)).toEqual(['fw:window.hide', 'overlay-state={"state":"idle","text":""}']);
    expect(logged.slice(-2)).toEqual(['captured 4000 bytes WAV total', 'overlay hidden']);
    expect(delivery.prepareDelivery).toHaveBeenCalledTimes(1);
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
  });

  it('a failed stop hides the overlay, goes idle, releases the target and delivers nothing', async () => {
    await load();
    await press();
    const id = state.currentRequestId;
    ipc.reject('stop_recording', 'not recording');
    await press();
    expect(logged).toContain('stop_recording failed: not recording');
    expect(ipc.calls.at(-1)).toEqual({ name: 'cancel_target', args: { requestId: id } });
    expect(state.dictationState).toBe('idle');
    expect(delivery.deliverRecording).not.toHaveBeenCalled();
  });

  it('stop and cancel raise the preview generation', async () => {
    await load();
    await press();
    state.previewGeneration = 5;
    await press();
    expect(state.previewGeneration).toBe(6);
    await press();
    expect(state.previewGeneration).toBe(0);
    dictation.cancelDictation();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.previewGeneration).toBe(1);
  });
});

describe('cancel', () => {
  it('does nothing while idle', async () => {
    await load();
    await dictation.cancelDictation();
    expect(ipc.calls).toEqual([]);
  });

  it('releases the target, stops, drops the audio and says so', async () => {
    await load();
    await press();
    const id = state.currentRequestId;
    state.previewText = 'что-то';
    ipc.calls.length = 0;
    ipc.reject('stop_recording', 'device lost');
    dictation.cancelDictation();
    await vi.advanceTimersByTimeAsync(1000);
    expect(trail()).toEqual([
      'cancel_target',
      'stop_recording',
      'fw:window.all_windows',
      'overlay-visible=false',
      'fw:window.hide',
      'overlay-state={"state":"idle","text":""}',
    ]);
    expect(ipc.calls[0].args).toEqual({ requestId: id });
    expect(logged.slice(-3)).toEqual(['cancel: stop_recording failed: device lost', 'overlay hidden', 'recording cancelled by user']);
    expect(toastTitles()).toEqual(['Запись отменена']);
    expect(delivery.deliverRecording).not.toHaveBeenCalled();
  });
});

describe('microphone lost', () => {
  const lose = async (requestId) => {
    const done = dictation.microphoneLost(requestId);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
  };
  const toasts = () =>
    [...document.querySelectorAll('.toast')].map((t) => [t.className, t.querySelector('.toast__title').textContent, t.querySelector('.toast__msg')?.textContent]);

  it('stops the recording it names as a press would, delivers all of it and says so', async () => {
    await load({ stop_recording: wavOf(96044) });
    await press();
    const id = state.currentRequestId;
    ipc.calls.length = 0;
    await lose(id);
    expect(trail()).toEqual([
      'stop_recording',
      'fw:window.all_windows',
      'overlay-visible=false',
      'fw:window.hide',
      'overlay-state={"state":"idle","text":""}',
    ]);
    expect(delivery.deliverRecording).toHaveBeenCalledWith(wavOf(96044), id, delivery.prepareDelivery.mock.results[0].value);
    expect(state.dictationState).toBe('idle');
    expect(state.currentRequestId).toBeNull();
    expect(logged).toContain('microphone lost — stopping the recording');
    expect(toasts()).toEqual([
      ['toast toast--warn', 'Микрофон отключён', 'Запись остановлена — записанное до отключения отправляется.'],
    ]);
    // The next press records anew.
    await press();
    expect(state.dictationState).toBe('recording');
    expect(ipc.names().filter((n) => n === 'start_recording')).toHaveLength(1);
  });

  it('a loss while idle, or of another recording than the one under way, changes nothing', async () => {
    await load();
    await lose('f0000000-0000-4000-8000-000000000000');
    expect(ipc.calls).toEqual([]);
    await press();
    ipc.calls.length = 0;
    await lose('f0000000-0000-4000-8000-000000000000');
    expect(ipc.calls).toEqual([]);
    expect(state.dictationState).toBe('recording');
    expect(toasts()).toEqual([]);
  });

  it('a loss that meets the stop press stops once and starts nothing', async () => {
    await load();
    await press();
    const id = state.currentRequestId;
    ipc.calls.length = 0;
    dictation.toggleDictation();
    await lose(id);
    expect(ipc.names().filter((n) => n === 'stop_recording')).toHaveLength(1);
    expect(ipc.names()).not.toContain('start_recording');
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
    expect(toasts()).toEqual([]);
  });

  it('a loss during a slow start stops that recording once it runs', async () => {
    const started = deferred();
    await load({ start_recording: () => started.promise });
    dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(10);
    const id = state.currentRequestId;
    const done = dictation.microphoneLost(id);
    started.resolve(null);
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(state.dictationState).toBe('idle');
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
    expect(delivery.deliverRecording.mock.calls[0][1]).toBe(id);
  });
});

describe('overlay window', () => {
  it('show then hide within 16 ms: no "visible" true; the hide hides 220 ms later', async () => {
    await load();
    const show = dictation.setOverlayVisible(true);
    await vi.advanceTimersByTimeAsync(10);
    const hide = dictation.setOverlayVisible(false);
    await vi.advanceTimersByTimeAsync(219);
    expect(sentTo('overlay-visible')).toEqual([false]);
    expect(ipc.names()).not.toContain('fw:window.hide');
    await vi.advanceTimersByTimeAsync(1);
    await Promise.all([show, hide]);
    expect(sentTo('overlay-visible')).toEqual([false]);
    expect(ipc.names().filter((n) => n.startsWith('fw:window.') && n !== 'fw:window.all_windows')).toEqual(['fw:window.show', 'fw:window.hide']);
  });

  it('hide then show within 220 ms: the window stays shown', async () => {
    await load();
    const hide = dictation.setOverlayVisible(false);
    await vi.advanceTimersByTimeAsync(100);
    const show = dictation.setOverlayVisible(true);
    await vi.advanceTimersByTimeAsync(300);
    await Promise.all([hide, show]);
    expect(sentTo('overlay-visible')).toEqual([false, true]);
    expect(ipc.names()).not.toContain('fw:window.hide');
    expect(logged).toEqual(['overlay shown', 'overlay hide superseded by a newer show — skipping hide']);
  });

  it('a failing configure_overlay is logged and the show goes on', async () => {
    await load({}, { configure_overlay: 'no display' });
    const shown = dictation.setOverlayVisible(true);
    await vi.advanceTimersByTimeAsync(20);
    await shown;
    expect(logged).toEqual(['configure_overlay failed: no display', 'overlay shown']);
    expect(sentTo('overlay-visible')).toEqual([true]);
  });

  it('without an overlay window a dictation still records and is delivered', async () => {
    await load({ 'fw:window.all_windows': ['main', 'chip'] });
    await press();
    await press();
    expect(logged.filter((l) => l.startsWith('overlay'))).toEqual([
      'overlay window NOT FOUND (have: main,chip)',
      'overlay window NOT FOUND (have: main,chip)',
    ]);
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
  });

  it('a failing window operation is logged and the dictation goes on', async () => {
    await load({}, { 'fw:window.show': 'window gone' });
    await press();
    expect(logged).toContain('overlay toggle failed: window gone');
    expect(state.dictationState).toBe('recording');
  });
});

describe('presses that overlap', () => {
  it('a press during a slow start waits for it and then stops: one start, one recording', async () => {
    const started = deferred();
    await load({ start_recording: () => started.promise });
    dictation.toggleDictation();
    dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(2000);
    expect(ipc.names().filter((n) => n === 'start_recording')).toHaveLength(1);
    expect(ipc.names()).not.toContain('stop_recording');
    started.resolve(null);
    await vi.advanceTimersByTimeAsync(1000);
    expect(ipc.names().filter((n) => n === 'stop_recording')).toHaveLength(1);
    expect(state.dictationState).toBe('idle');
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
  });

  it('a cancel during a start cancels the recording once it runs; a cancel during a stop does nothing', async () => {
    const started = deferred();
    await load({ start_recording: () => started.promise });
    dictation.toggleDictation();
    await vi.advanceTimersByTimeAsync(10);
    dictation.cancelDictation();
    started.resolve(null);
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.dictationState).toBe('idle');
    expect(logged).toContain('recording cancelled by user');

    ipc.answer('start_recording', null);
    await press();
    dictation.toggleDictation();
    dictation.cancelDictation();
    await vi.advanceTimersByTimeAsync(1000);
    expect(delivery.deliverRecording).toHaveBeenCalledTimes(1);
    expect(logged.filter((l) => l === 'recording cancelled by user')).toHaveLength(1);
  });
});
