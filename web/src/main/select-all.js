// Ctrl+A (Cmd+A) selects all only inside a text field: elsewhere the page is
// an interface, and selecting it whole would pick up every copyable text
// block at once. Page thread only.

const TEXT_INPUTS = new Set(['text', 'search', 'email', 'password', 'url', 'tel', 'number']);

function isTextField(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  if (el.tagName === 'TEXTAREA') return true;
  return el.tagName === 'INPUT' && TEXT_INPUTS.has((el.type || 'text').toLowerCase());
}

function isSelectAll(event) {
  return (event.ctrlKey || event.metaKey) && !event.altKey && event.code === 'KeyA';
}

/** Installs the handler on `doc`; once per page. */
export function keepSelectAllInFields(doc = document) {
  doc.addEventListener('keydown', (event) => {
    if (isSelectAll(event) && !isTextField(event.target)) event.preventDefault();
  });
}
