// Overlay page: shows the dictation state sent by the main page.
import { listen } from './fw/event.js';
import { translate } from './i18n.js';

function render(state, text) {
  document.body.dataset.state = state;
  document.getElementById('state-text').textContent = translate(`overlay_state_${state}`);
  const line = typeof text === 'string' && text.trim() !== '' ? text : '';
  document.getElementById('text').textContent = line;
}

render('idle', '');
listen('overlay-state', ({ payload }) => {
  const state = payload?.state === 'recording' ? 'recording' : 'idle';
  render(state, payload?.text);
}).catch((e) => console.warn(`listen(overlay-state) failed: ${e}`));
