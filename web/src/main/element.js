// Elements built from text nodes only: a text never becomes markup.

/** A `tag` element with `className` (when given) and `text` as its text (when given). */
export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}
