// The hooks the main page installs for the dictation and the delivery: a
// wrong name fails at once instead of running nothing.
import { beforeEach, describe, expect, it, vi } from 'vitest';

let dictationState;
beforeEach(async () => {
  vi.resetModules();
  dictationState = await import('../src/main/dictation-state.js');
});

const all = () => Object.fromEntries(Object.keys(dictationState.hooks).map((name) => [name, vi.fn()]));

describe('hooks', () => {
  it('installs every hook, and refuses an unknown, a missing or a non-function one', () => {
    const { hooks, installHooks } = dictationState;
    expect(() => installHooks({ ...all(), emitChipUpdat: vi.fn() })).toThrow('unknown hook emitChipUpdat');
    const { renderBilling, ...missing } = all();
    expect(() => installHooks(missing)).toThrow('hook renderBilling is not a function');
    expect(() => installHooks({ ...all(), showNotice: 'showNotice' })).toThrow('hook showNotice is not a function');
    const installed = all();
    installHooks(installed);
    expect({ ...hooks }).toEqual(installed);
    expect(() => {
      hooks.emitChipUpdat = vi.fn();
    }).toThrow(TypeError);
  });

  it('starting a hook that is not there throws; a failing one stays quiet', () => {
    const { hooks, startHook } = dictationState;
    expect(() => startHook(hooks.emitChipUpdat)).toThrow('startHook needs a function');
    expect(() => startHook(() => { throw new Error('at once'); })).not.toThrow();
    expect(() => startHook(async () => { throw new Error('later'); })).not.toThrow();
  });
});
