// The pages name only what the bridge's list holds: every command and event
// name written in a page module, and every name the test bridge is asked.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import bridge from '../src/shared/bridge.json';
import * as native from '../src/shared/commands.js';
import { refusalOf } from '../src/shared/refusals.js';
import { installFakeIpc, removeFakeIpc } from './fake-ipc.js';

const SRC = join(import.meta.dirname, '..', 'src');

function modules(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return modules(path);
    return name.endsWith('.js') ? [path] : [];
  });
}

// Names written as the first literal argument of a bridge call or of an
// event function, as in invoke('paste', …), listen('hotkey-pressed', …) and
// emitTo('chip', 'chip-log', …).
function namesIn(text) {
  const commands = [...text.matchAll(/\binvoke\(\s*'([a-z0-9_]+)'/g)].map((m) => m[1]);
  const events = [
    ...text.matchAll(/\b(?:listen|once|emit)\(\s*'([a-z0-9:/-]+)'/g),
    ...text.matchAll(/\bemitTo\(\s*[^,]+,\s*'([a-z0-9:/-]+)'/g),
  ].map((m) => m[1]);
  return { commands, events };
}

const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

// A value of each argument type of the list.
const SAMPLES = {
  text: 't',
  'text or null': null,
  boolean: true,
  'boolean or missing': false,
  u32: 1,
  'u32 or missing': 2,
  u64: 3,
  number: 0.5,
  object: {},
  bytes: new Uint8Array([1]),
};

describe("the bridge's names", () => {
  it('every command and event a page module names is in the list', () => {
    const unlisted = [];
    let seen = 0;
    for (const path of modules(SRC)) {
      const { commands, events } = namesIn(readFileSync(path, 'utf8'));
      seen += commands.length + events.length;
      for (const c of commands) if (!Object.hasOwn(bridge.commands, c)) unlisted.push(`${path}: command ${c}`);
      for (const e of events) if (!bridge.events.includes(e)) unlisted.push(`${path}: event ${e}`);
    }
    expect(unlisted).toEqual([]);
    expect(seen).toBeGreaterThan(60);
  });

  it('the pages call commands through their functions only, and only listed ones', () => {
    const stray = [];
    for (const path of modules(SRC)) {
      const text = readFileSync(path, 'utf8');
      if (!path.endsWith(join('shared', 'commands.js')) && /\binvoke\(\s*'[a-z0-9_]+'/.test(text)) stray.push(`${path}: invoke`);
      for (const m of text.matchAll(/\bnative\.([A-Za-z0-9]+)\(/g)) {
        if (typeof native[m[1]] !== 'function') stray.push(`${path}: native.${m[1]}`);
      }
    }
    expect(stray).toEqual([]);
  });

  it('each command function sends its listed name and arguments, in the list order', async () => {
    const ipc = installFakeIpc();
    try {
      expect(Object.keys(native).sort()).toEqual(Object.keys(bridge.commands).map(camel).sort());
      for (const [name, listed] of Object.entries(bridge.commands)) {
        const values = Object.values(listed.args).map((type) => SAMPLES[type]);
        await native[camel(name)](...values);
        const sent = ipc.calls.at(-1);
        expect(sent.name).toBe(name);
        expect(Object.keys(sent.args ?? {})).toEqual(Object.keys(listed.args));
        expect(Object.values(sent.args ?? {})).toEqual(values);
      }
      // An optional argument left out is not sent.
      await native.startRecording();
      expect(ipc.calls.at(-1).args).toEqual({});
    } finally {
      removeFakeIpc();
    }
  });

  it('the test bridge refuses a misspelt command or event as the native side would', async () => {
    const ipc = installFakeIpc();
    try {
      expect(() => ipc.invoke('pending_lst', {})).toThrow('fake bridge: command `pending_lst` is not in the bridge\'s list');
      expect(() => ipc.invoke('fw:event.emit', { event: 'hotkey-press', payload: null })).toThrow('event `hotkey-press`');
      await expect(ipc.invoke('pending_list', {})).resolves.toBeNull();
      // Arguments: a key the list does not give the command, and one it requires left out.
      expect(() => ipc.invoke('pending_load', { id: 'a', wav: [] })).toThrow('`wav` is not an argument of `pending_load`');
      expect(() => ipc.invoke('pending_bump_retry', { id: 'a' })).toThrow('`pending_bump_retry` needs `error`');
      await expect(ipc.invoke('start_recording', {})).resolves.toBeNull();
    } finally {
      removeFakeIpc();
    }
  });

  it('each refusal comes from a listed command or a framework operation a page calls, and no mark holds another', () => {
    const framework = modules(join(SRC, 'fw')).map((path) => readFileSync(path, 'utf8')).join('\n');
    const kinds = Object.values(bridge.refusals.kinds);
    for (const { mark, from } of kinds) {
      expect(from.length).toBeGreaterThan(0);
      for (const name of from) {
        expect(Object.hasOwn(bridge.commands, name) || framework.includes(`'${name}'`), name).toBe(true);
      }
      expect(kinds.filter((other) => other.mark.includes(mark)), mark).toHaveLength(1);
    }
  });

  it("tells a refusal's kind from a native command's plain error text only", () => {
    const cases = [
      ["register 'Ctrl+F7': the combination is already taken by another application", 'hotkey_taken'],
      ['opener: no web browser is set up', 'no_browser'],
      ['write wav: No space left on device', 'no_space'],
      ['write wav: Permission denied', null],
      // Not a native text: an error the page raised, whatever its message.
      [new Error('No space left on device'), null],
      [undefined, null],
    ];
    for (const [failure, kind] of cases) expect(refusalOf(failure), String(failure)).toBe(kind);
  });
});
