// The pages name only what the bridge's list holds: every command and event
// name written in a page module, and every name the test bridge is asked.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import bridge from '../src/shared/bridge.json';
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

  it('the test bridge refuses a misspelt command or event as the native side would', async () => {
    const ipc = installFakeIpc();
    try {
      expect(() => ipc.invoke('pending_lst', {})).toThrow('fake bridge: command `pending_lst` is not in the bridge\'s list');
      expect(() => ipc.invoke('fw:event.emit', { event: 'hotkey-press', payload: null })).toThrow('event `hotkey-press`');
      await expect(ipc.invoke('pending_list', {})).resolves.toBeNull();
    } finally {
      removeFakeIpc();
    }
  });
});
