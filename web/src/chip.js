// Chip page: one line about recordings in delivery or in the queue.
import { emitTo, listen } from './fw/event.js';

// Plural forms by the exact count: 1, 2 to 4, anything else.
function queueText(n) {
  if (n === 1) return '1 запись в очереди';
  if (n >= 2 && n <= 4) return `${n} записи в очереди`;
  return `${n} записей в очереди`;
}

function render(entries) {
  const state = entries.length > 0 ? 'pending' : 'empty';
  document.body.dataset.chipState = state;
  const text = entries.length > 0 ? queueText(entries.length) : '';
  document.getElementById('chip-text').textContent = text;
}

render([]);
listen('chip-queue-update', ({ payload }) => {
  render(Array.isArray(payload?.entries) ? payload.entries : []);
})
  .then(() => emitTo('main', 'chip-ready', {}))
  .catch((e) => console.warn(`chip listen failed: ${e}`));

requestAnimationFrame(() => requestAnimationFrame(() => document.body.classList.add('visible')));
