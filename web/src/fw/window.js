// The application's windows, addressed by label.
import { invoke } from './core.js';

export class Window {
  constructor(label) {
    this.label = label;
  }

  #call(op) {
    return invoke(`fw:window.${op}`, { label: this.label });
  }

  show() { return this.#call('show'); }
  hide() { return this.#call('hide'); }
  toggleMaximize() { return this.#call('toggle_maximize'); }
  isVisible() { return this.#call('is_visible'); }
  isFocused() { return this.#call('is_focused'); }
  isMaximized() { return this.#call('is_maximized'); }
  isMinimized() { return this.#call('is_minimized'); }
  isFullscreen() { return this.#call('is_fullscreen'); }
  isResizable() { return this.#call('is_resizable'); }
  isDecorated() { return this.#call('is_decorated'); }
  isAlwaysOnTop() { return this.#call('is_always_on_top'); }
  innerSize() { return this.#call('inner_size'); }
  outerSize() { return this.#call('outer_size'); }
  innerPosition() { return this.#call('inner_position'); }
  outerPosition() { return this.#call('outer_position'); }
  scaleFactor() { return this.#call('scale_factor'); }
  title() { return this.#call('title'); }
  theme() { return this.#call('theme'); }
}

/** Every window of the application. */
export async function getAllWindows() {
  const labels = await invoke('fw:window.all_windows');
  return labels.map((label) => new Window(label));
}

/** The window this page runs in (the transport carries its label). */
export function getCurrentWindow() {
  const label = globalThis.window?.__TAVRIN_IPC__?.label;
  if (typeof label !== 'string') throw new Error('window label is not available');
  return new Window(label);
}
