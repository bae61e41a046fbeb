// The self-updater: check the update manifest, install a listed version.
import { invoke } from './core.js';

export class Update {
  constructor({ version, currentVersion, date, body }) {
    this.version = version;
    this.currentVersion = currentVersion;
    this.date = date;
    this.body = body;
  }

  downloadAndInstall() {
    return invoke('fw:updater.download_and_install', { version: this.version });
  }
}

/** Whether this build names an update endpoint; without one there is nothing to check. */
export async function isConfigured() {
  return (await invoke('fw:updater.configured')) === true;
}

/** Resolves with null when no newer version is listed, else an Update. */
export async function check() {
  const answer = await invoke('fw:updater.check');
  return answer == null ? null : new Update(answer);
}
