// Service notices: the banner above the billing row that shows the notice of
// the preview configuration, and the notices this computer has dismissed
// (local storage "dismissedNotices", a JSON array of ids).
import { isHttpsUrl, openHttpsUrl } from './links.js';
import { log } from './log.js';

export const DISMISSED_KEY = 'dismissedNotices';

/** The dismissed ids; a missing or unreadable value counts as none. */
export function dismissedNotices() {
  try {
    const ids = JSON.parse(localStorage.getItem(DISMISSED_KEY));
    return Array.isArray(ids) ? ids.filter((id) => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

/** Adds `id` to the dismissed set; a failed write only loses the dismissal. */
export function dismissNotice(id) {
  const ids = dismissedNotices();
  if (!ids.includes(id)) ids.push(id);
  try {
    localStorage.setItem(DISMISSED_KEY, JSON.stringify(ids));
  } catch {
    // Storage errors are ignored.
  }
}

function button(className, text, onClick) {
  const el = document.createElement('button');
  el.type = 'button';
  el.className = className;
  el.textContent = text;
  el.addEventListener('click', onClick);
  return el;
}

/** Shows `notice` ({id, text, action_label?, action_url?, dismissible?}) unless dismissed or already shown. */
export function showNotice(notice) {
  const id = notice.id;
  if (dismissedNotices().includes(id)) return;
  const shown = document.getElementById('notice-banner');
  if (shown) {
    if (shown.dataset.noticeId === id) return;
    shown.remove();
  }

  const banner = document.createElement('div');
  banner.id = 'notice-banner';
  banner.className = 'notice-banner';
  banner.dataset.noticeId = id;
  const text = document.createElement('span');
  text.className = 'notice-banner__text';
  text.textContent = notice.text == null ? '' : String(notice.text);
  banner.append(text);

  if (notice.action_label && isHttpsUrl(notice.action_url)) {
    const url = notice.action_url;
    banner.append(
      button('notice-banner__action', String(notice.action_label), () => {
        openHttpsUrl(url).catch(() => {});
      }),
    );
  }
  if (notice.dismissible !== false) {
    banner.append(
      button('notice-banner__close', '×', () => {
        dismissNotice(id);
        banner.remove();
      }),
    );
  }

  const billing = document.querySelector('.billing-row');
  if (billing?.parentNode) {
    billing.parentNode.insertBefore(banner, billing);
  } else {
    (document.querySelector('.settings') ?? document.body).prepend(banner);
  }
  log(`notice-banner shown: id=${id}`);
}
