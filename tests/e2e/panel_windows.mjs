// The overlay and chip windows of the running client as the X server sees
// them, and their showing the way the pages show them. Shared by the tests
// that run the client under a window manager and on two monitors.
import { execFileSync } from 'node:child_process';
import { invokeInPage, sleep } from './driver.mjs';

const run = (cmd, ...args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 }).toString().trim();

/** X window ids of the windows named exactly `title`. */
export function windowsNamed(title) {
  try {
    return run('xdotool', 'search', '--name', `^${title}$`).split('\n').filter(Boolean);
  } catch {
    return []; // none found
  }
}

/** xwininfo's view of a window: viewable, override-redirect, position and size on the root. */
export function windowInfo(id) {
  try {
    const text = run('xwininfo', '-id', id);
    const n = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(text)[1]);
    return {
      viewable: /Map State: IsViewable/.test(text),
      overrideRedirect: /Override Redirect State: yes/.test(text),
      x: n('Absolute upper-left X'), y: n('Absolute upper-left Y'), width: n('Width'), height: n('Height'),
    };
  } catch {
    return null; // gone meanwhile
  }
}

/** Polls `get` until it answers something truthy, for up to `ms`; that answer. */
export async function eventually(get, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await get();
    if (v || Date.now() > deadline) return v;
    await sleep(100);
  }
}

/**
 * Shows the chip as the chip feed does and the overlay as a dictation does
 * (the framework's show, then configure_overlay); answers their X window ids
 * once both are viewable. The overlay is the window 460 wide named "ТАВРИН".
 */
export async function showPanels(driver) {
  const invoke = (name, args = {}) => driver.run(invokeInPage, name, args);
  for (const [name, args] of [['set_chip_visible', { visible: true }], ['fw:window.show', { label: 'overlay' }], ['configure_overlay', {}]]) {
    const r = await invoke(name, args);
    if (r.err !== undefined) throw new Error(`${name}: ${r.err}`);
  }
  const found = await eventually(() => {
    const chip = windowsNamed('ТАВРИН Queue').find((id) => windowInfo(id)?.viewable);
    const overlay = windowsNamed('ТАВРИН').find((id) => {
      const w = windowInfo(id);
      return w?.viewable && w.width === 460;
    });
    return chip && overlay && { chip, overlay };
  });
  if (!found) {
    const seen = [...windowsNamed('ТАВРИН'), ...windowsNamed('ТАВРИН Queue')].map((id) => ({ id, ...windowInfo(id) }));
    throw new Error(`the chip and the overlay did not come on screen: ${JSON.stringify(seen)}`);
  }
  return found;
}

/** The child of the root window that holds `id` (itself, or the frame a window manager put it in). */
export function topLevelOf(id) {
  let at = id;
  for (;;) {
    const tree = run('xwininfo', '-children', '-id', at);
    const root = /Root window id: (0x[0-9a-f]+)/.exec(tree)[1];
    const parent = /Parent window id: (0x[0-9a-f]+)/.exec(tree)[1];
    if (parent === root) return at;
    at = parent;
  }
}

/** The root window's children, top-most first (X ids as xwininfo prints them). */
export function stackingOrder() {
  return run('xwininfo', '-root', '-children').split('\n')
    .map((l) => /^\s+(0x[0-9a-f]+) /.exec(l)?.[1]).filter(Boolean);
}

/** A window id in the form xwininfo prints it. */
export const hex = (id) => `0x${Number(id).toString(16)}`;
