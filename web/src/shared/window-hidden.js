// Marks the page's body with `data-window-hidden` while its window is hidden
// (the engine reports it through the page's visibility), so that the style
// sheets pause their running animations: a hidden window paints nothing.
export function trackWindowHidden(doc = document) {
  const mark = () => doc.body?.toggleAttribute('data-window-hidden', doc.visibilityState === 'hidden');
  doc.addEventListener('visibilitychange', mark);
  mark();
}
