// The tray Quit's question while recordings held in memory would be lost:
// the native side's kept ones leave the page's memory for the queue, the
// dialog says how many would be lost in the interface language (Russian
// plural forms included), "quit anyway" asks the native side to quit and
// "cancel" keeps the client running.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/toast.js', () => ({ showToast: vi.fn(() => ({})), dismissToast: vi.fn() }));

const WAV = new Array(96044).fill(3);
let ipc;
let quit;
let held;

async function load(lang) {
  localStorage.setItem('tavrin_ui_lang', lang);
  ipc = installFakeIpc({});
  quit = await import('../src/main/quit-confirm.js');
  held = await import('../src/main/held.js');
}

const calls = (name) => ipc.calls.filter((c) => c.name === name).map((c) => c.args);
const dialog = () => quit.quitDialog();
const texts = () => [...dialog().querySelectorAll('h2, p, button')].map((el) => el.textContent);

useModuleEnvironment({ lang: 'ru' });

describe('the quit question', () => {
  it.each([
    ['ru', 1, ['Выйти и потерять записи?',
      'На диске нет места. Только в памяти: 1 запись. Если выйти сейчас, записанное пропадёт. Освободите место на диске или дождитесь доставки.',
      'Отмена', 'Всё равно выйти']],
    ['ru', 3, [expect.any(String), expect.stringContaining('Только в памяти: 3 записи.'), 'Отмена', 'Всё равно выйти']],
    ['ru', 5, [expect.any(String), expect.stringContaining('Только в памяти: 5 записей.'), 'Отмена', 'Всё равно выйти']],
    ['ru', 21, [expect.any(String), expect.stringContaining('Только в памяти: 21 запись.'), 'Отмена', 'Всё равно выйти']],
    ['en', 1, ['Quit and lose recordings?',
      'The disk is full. Only in memory: 1 recording. If you quit now, what was recorded is lost. Free some disk space or wait until it is delivered.',
      'Cancel', 'Quit anyway']],
    ['en', 2, [expect.any(String), expect.stringContaining('Only in memory: 2 recordings.'), 'Cancel', 'Quit anyway']],
  ])('in %s with %i lost says how many, in that language alone', async (lang, lost, expected) => {
    await load(lang);
    await quit.onQuitConfirm({ lost, kept: {} });
    expect(dialog().getAttribute('role')).toBe('alertdialog');
    expect(texts()).toEqual(expected);
    const other = lang === 'ru' ? /[A-Za-z]{3,}/ : /[А-Яа-яЁё]/;
    expect(texts().join(' ').replace('ТАВРИН', '')).not.toMatch(other);
  });

  it('"quit anyway" asks the native side to quit and closes the dialog', async () => {
    await load('en');
    await quit.onQuitConfirm({ lost: 2, kept: {} });
    dialog().querySelector('[data-action="quit_confirm_quit"]').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls('quit_anyway')).toHaveLength(1);
    expect(dialog()).toBeNull();
  });

  it('"cancel" and Escape close it without quitting; a second question replaces the first', async () => {
    await load('en');
    await quit.onQuitConfirm({ lost: 1, kept: {} });
    await quit.onQuitConfirm({ lost: 2, kept: {} });
    expect(document.querySelectorAll('.quit-confirm')).toHaveLength(1);
    dialog().querySelector('[data-action="quit_confirm_cancel"]').click();
    expect(dialog()).toBeNull();
    await quit.onQuitConfirm({ lost: 1, kept: {} });
    dialog().dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(dialog()).toBeNull();
    expect(calls('quit_anyway')).toEqual([]);
  });

  it('the held recordings the native side kept leave the page\'s memory; nothing lost asks nothing', async () => {
    await load('en');
    const kept = held.holdRecording(WAV, 'clean');
    held.markHeldCached(kept);
    const left = held.holdRecording(WAV, 'clean');
    await quit.onQuitConfirm({ lost: 0, kept: { [kept]: '1765000000000-000000001' } });
    expect(dialog()).toBeNull();
    expect(held.heldEntries().map((e) => e.id)).toEqual([left]);
    expect(held.keptAs(kept)).toBe('1765000000000-000000001');
    expect(calls('pending_mark_cached')).toEqual([{ id: '1765000000000-000000001' }]);
    expect(calls('pending_hold').map((a) => a.id)).toEqual([kept, left]);
  });

  it('a delivery of a held recording that a quit kept on disk records it under its queue id', async () => {
    await load('en');
    const { recordHistory } = await import('../src/main/delivery.js');
    const id = held.holdRecording(WAV, 'clean');
    await held.keptOnDisk(id, '1765000000000-000000002');
    await recordHistory(id, WAV, 'clean', 'a', 'A', 'delivered', 'live');
    expect(calls('history_append').map((a) => a.entry.id)).toEqual(['1765000000000-000000002']);
    expect(calls('pending_discard')).toEqual([{ id: '1765000000000-000000002' }]);
    expect(calls('pending_release')).toEqual([]);
  });

  it('a switch of language draws the open dialog again in the new one', async () => {
    await load('ru');
    await quit.onQuitConfirm({ lost: 2, kept: {} });
    const { setUiLang } = await import('../src/shared/i18n.js');
    await setUiLang('en');
    quit.redrawQuitDialog();
    expect(texts()[0]).toBe('Quit and lose recordings?');
    expect(texts()[1]).toContain('Only in memory: 2 recordings.');
  });
});
