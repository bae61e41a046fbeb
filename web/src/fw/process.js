// Ending and restarting the application process.
import { invoke } from './core.js';

export function exit(code = 0) {
  return invoke('fw:process.exit', { code });
}

export function relaunch() {
  return invoke('fw:process.restart');
}
