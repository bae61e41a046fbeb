// The page scripts against their own markup and a scripted transport.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { loadMarkup, usePageEnvironment } from './page-harness.js';

usePageEnvironment();

describe('overlay page', () => {
  it('follows overlay-state: state attribute, state text and the live line', async () => {
    loadMarkup('overlay.html');
    const ipc = installFakeIpc();
    await import('../src/overlay/overlay.js');
    await vi.waitFor(() => expect(ipc.listeners.size).toBe(7));
    ipc.dispatch('overlay-state', { state: 'recording', text: '  привет ' });
    expect(document.body.dataset.state).toBe('recording');
    expect(document.getElementById('state-text').textContent).toBe('Запись');
    expect(document.getElementById('text').textContent).toBe('  привет ');
    ipc.dispatch('overlay-state', { state: 'recording', text: '<img src=x onerror=alert(1)> и <b>всё</b>' });
    expect(document.getElementById('text').textContent).toBe('<img src=x onerror=alert(1)> и <b>всё</b>');
    expect(document.getElementById('text').children).toHaveLength(0);
    ipc.dispatch('overlay-state', { state: 'idle', text: '   ' });
    expect(document.body.dataset.state).toBe('idle');
    expect(document.getElementById('text').textContent).toBe('');
  });
});

describe('chip page', () => {
  it('tells main it is ready once its listener is registered', async () => {
    loadMarkup('chip-overlay.html');
    const ipc = installFakeIpc();
    await import('../src/chip/chip.js');
    await vi.waitFor(() => expect(ipc.calls.map((c) => c.args.event)).toContain('chip-ready'));
    // Every log line of the page also goes to main as chip-log.
    expect(ipc.calls.filter((c) => c.args.event !== 'chip-log')).toEqual([
      { name: 'fw:event.listen', args: { event: 'chip-queue-update' } },
      { name: 'fw:event.listen', args: { event: 'chip-delta-preview' } },
      { name: 'fw:event.listen', args: { event: 'apply-lang' } },
      { name: 'fw:event.emit_to', args: { target: 'main', event: 'chip-ready', payload: {} } },
    ]);
  });

  it.each([
    [0, 'empty', ''],
    [1, 'pending', '1 запись в очереди'],
    [2, 'pending', '2 записи в очереди'],
    [4, 'pending', '4 записи в очереди'],
    [5, 'pending', '5 записей в очереди'],
    [21, 'pending', '21 записей в очереди'],
  ])('a queue of %i shows state %s and "%s"', async (count, state, text) => {
    loadMarkup('chip-overlay.html');
    const ipc = installFakeIpc();
    await import('../src/chip/chip.js');
    await vi.waitFor(() => expect(ipc.listeners.size).toBe(3));
    ipc.dispatch('chip-queue-update', { entries: Array.from({ length: count }, () => ({ status: 'pending' })) });
    expect(document.body.dataset.chipState).toBe(state);
    expect(document.getElementById('chip-text').textContent).toBe(text);
  });
});
