// Application identity from the embedded configuration.
import { invoke } from './core.js';

export function getVersion() {
  return invoke('fw:app.version');
}

export function getName() {
  return invoke('fw:app.name');
}

export function getIdentifier() {
  return invoke('fw:app.identifier');
}
