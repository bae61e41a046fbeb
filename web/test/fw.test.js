import { afterEach, describe, expect, it } from 'vitest';
import { invoke } from '../src/fw/core.js';
import { emit, emitTo, listen, once } from '../src/fw/event.js';
import { Window, getAllWindows, getCurrentWindow } from '../src/fw/window.js';
import * as app from '../src/fw/app.js';
import * as proc from '../src/fw/process.js';
import * as opener from '../src/fw/opener.js';
import { check } from '../src/fw/updater.js';
import { installFakeIpc, removeFakeIpc } from './fake-ipc.js';

afterEach(removeFakeIpc);

describe('invoke', () => {
  it('sends the name and an empty argument object by default', async () => {
    const ipc = installFakeIpc({ answers: { get_style: 'clean' } });
    await expect(invoke('get_style')).resolves.toBe('clean');
    await invoke('set_style', { style: 'email' });
    expect(ipc.calls).toEqual([
      { name: 'get_style', args: {} },
      { name: 'set_style', args: { style: 'email' } },
    ]);
  });

  it('passes a rejection through as the plain string', async () => {
    installFakeIpc({ failures: { paste: 'clipboard unavailable' } });
    await expect(invoke('paste', { text: 'x' })).rejects.toBe('clipboard unavailable');
  });

  it('rejects with a string when there is no transport', async () => {
    removeFakeIpc();
    await expect(invoke('client_meta')).rejects.toBe('native bridge is not available');
  });
});

describe('events', () => {
  it('listen registers locally and natively; unlisten undoes both once', async () => {
    const ipc = installFakeIpc();
    const seen = [];
    const unlisten = await listen('pending-tick', (e) => seen.push(e));
    expect(ipc.calls).toEqual([{ name: 'fw:event.listen', args: { event: 'pending-tick' } }]);
    expect(ipc.listeners.size).toBe(1);

    ipc.dispatch('pending-tick', null);
    ipc.dispatch('other', 1);
    ipc.dispatch('pending-tick', { n: 2 });
    expect(seen).toEqual([
      { event: 'pending-tick', payload: null },
      { event: 'pending-tick', payload: { n: 2 } },
    ]);

    unlisten();
    unlisten();
    expect(ipc.listeners.size).toBe(0);
    expect(ipc.calls.slice(1)).toEqual([
      { name: 'fw:event.unlisten', args: { event: 'pending-tick' } },
    ]);
    ipc.dispatch('pending-tick', null);
    expect(seen).toHaveLength(2);
  });

  it('a refused listen leaves no local listener and rejects with the text', async () => {
    const ipc = installFakeIpc({ failures: { 'fw:event.listen': 'not allowed' } });
    await expect(listen('pending-tick', () => {})).rejects.toBe('not allowed');
    expect(ipc.listeners.size).toBe(0);
  });

  it('two listeners of one event are independent', async () => {
    const ipc = installFakeIpc();
    const a = [];
    const b = [];
    const stopA = await listen('pending-tick', ({ payload }) => a.push(payload));
    await listen('pending-tick', ({ payload }) => b.push(payload));
    ipc.dispatch('pending-tick', 1);
    stopA();
    ipc.dispatch('pending-tick', 2);
    expect(a).toEqual([1]);
    expect(b).toEqual([1, 2]);
  });

  it('once delivers the first event only and then unlistens', async () => {
    const ipc = installFakeIpc();
    const seen = [];
    await once('chip-ready', ({ payload }) => seen.push(payload));
    ipc.dispatch('chip-ready', 'first');
    ipc.dispatch('chip-ready', 'second');
    expect(seen).toEqual(['first']);
    expect(ipc.listeners.size).toBe(0);
    expect(ipc.calls.map((c) => c.name)).toEqual(['fw:event.listen', 'fw:event.unlisten']);
  });

  it('emit and emitTo send their argument shapes', async () => {
    const ipc = installFakeIpc();
    await emit('overlay-visible', true);
    await emitTo('main', 'chip-ready', {});
    expect(ipc.calls).toEqual([
      { name: 'fw:event.emit', args: { event: 'overlay-visible', payload: true } },
      { name: 'fw:event.emit_to', args: { target: 'main', event: 'chip-ready', payload: {} } },
    ]);
  });
});

describe('windows', () => {
  it('getAllWindows turns labels into windows', async () => {
    const ipc = installFakeIpc({ answers: { 'fw:window.all_windows': ['main', 'overlay', 'chip'] } });
    const windows = await getAllWindows();
    expect(windows.map((w) => w.label)).toEqual(['main', 'overlay', 'chip']);
    expect(windows[1]).toBeInstanceOf(Window);
    expect(ipc.calls).toEqual([{ name: 'fw:window.all_windows', args: {} }]);
  });

  it.each([
    ['show', 'show'],
    ['hide', 'hide'],
    ['toggleMaximize', 'toggle_maximize'],
    ['isVisible', 'is_visible'],
    ['isAlwaysOnTop', 'is_always_on_top'],
    ['innerSize', 'inner_size'],
    ['outerPosition', 'outer_position'],
    ['scaleFactor', 'scale_factor'],
    ['title', 'title'],
  ])('%s calls fw:window.%s with the label', async (method, op) => {
    const ipc = installFakeIpc({ answers: { [`fw:window.${op}`]: 'answer' } });
    await expect(new Window('overlay')[method]()).resolves.toBe('answer');
    expect(ipc.calls).toEqual([{ name: `fw:window.${op}`, args: { label: 'overlay' } }]);
  });

  it('getCurrentWindow takes the label from the transport', () => {
    installFakeIpc({ label: 'chip' });
    expect(getCurrentWindow().label).toBe('chip');
    installFakeIpc();
    expect(() => getCurrentWindow()).toThrow('window label is not available');
  });
});

describe('app, process and opener', () => {
  it.each([
    ['app.getVersion', () => app.getVersion(), 'fw:app.version', {}],
    ['app.getName', () => app.getName(), 'fw:app.name', {}],
    ['app.getIdentifier', () => app.getIdentifier(), 'fw:app.identifier', {}],
    ['process.exit', () => proc.exit(3), 'fw:process.exit', { code: 3 }],
    ['process.exit default', () => proc.exit(), 'fw:process.exit', { code: 0 }],
    ['process.relaunch', () => proc.relaunch(), 'fw:process.restart', {}],
    ['opener.openUrl', () => opener.openUrl('https://example.org/a?b=1'), 'fw:opener.open_url',
      { url: 'https://example.org/a?b=1' }],
  ])('%s', async (_, call, name, args) => {
    const ipc = installFakeIpc();
    await call();
    expect(ipc.calls).toEqual([{ name, args }]);
  });
});

describe('updater', () => {
  it('check answers null when nothing newer is listed', async () => {
    installFakeIpc({ answers: { 'fw:updater.check': null } });
    await expect(check()).resolves.toBeNull();
  });

  it('check answers an update that installs its own version', async () => {
    const listed = { version: '2.1.0', currentVersion: '2.0.0-75', date: '2025-01-02T03:04:05Z', body: 'notes' };
    const ipc = installFakeIpc({ answers: { 'fw:updater.check': listed } });
    const update = await check();
    expect(update).toMatchObject(listed);
    await update.downloadAndInstall();
    expect(ipc.calls).toEqual([
      { name: 'fw:updater.check', args: {} },
      { name: 'fw:updater.download_and_install', args: { version: '2.1.0' } },
    ]);
  });

  it('a failed check rejects with the native text', async () => {
    installFakeIpc({ failures: { 'fw:updater.check': 'updater: the update manifest could not be fetched' } });
    await expect(check()).rejects.toBe('updater: the update manifest could not be fetched');
  });
});
