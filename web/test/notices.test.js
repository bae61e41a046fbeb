// Service notices: the banner's buttons by the notice's fields, its place, one
// banner at a time, and the dismissed set in local storage.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { $, useModuleEnvironment } from './page-harness.js';

const logged = useModuleEnvironment({ lang: 'en' });

let notices;
let ipc;

async function load() {
  ipc = installFakeIpc();
  notices = await import('../src/main/notices.js');
}

const banner = () => $('notice-banner');
const parts = () => [...banner().children].map((el) => [el.tagName, el.className, el.textContent]);
const opened = () => ipc.calls.filter((c) => c.name === 'fw:opener.open_url').map((c) => c.args.url);
const TEXT = ['SPAN', 'notice-banner__text', 'Service maintenance at 22:00'];
const CLOSE = ['BUTTON', 'notice-banner__close', '×'];
const ACTION = ['BUTTON', 'notice-banner__action', 'Details'];

describe('banner', () => {
  const base = { id: 'n1', text: 'Service maintenance at 22:00' };
  it.each([
    ['text only: a close button', base, [TEXT, CLOSE]],
    ['dismissible true', { ...base, dismissible: true }, [TEXT, CLOSE]],
    ['dismissible false: no close button', { ...base, dismissible: false }, [TEXT]],
    ['an https action', { ...base, action_label: 'Details', action_url: 'https://status.example/x' }, [TEXT, ACTION, CLOSE]],
    ['an http action: no action button', { ...base, action_label: 'Details', action_url: 'http://status.example/x' }, [TEXT, CLOSE]],
    ['a javascript: action: no action button', { ...base, action_label: 'Details', action_url: 'javascript:alert(1)' }, [TEXT, CLOSE]],
    ['a URL without a label: no action button', { ...base, action_url: 'https://status.example/x' }, [TEXT, CLOSE]],
    ['markup in the text stays text', { ...base, text: '<img src=x onerror=alert(1)>' }, [['SPAN', 'notice-banner__text', '<img src=x onerror=alert(1)>'], CLOSE]],
  ])('%s', async (_, notice, expected) => {
    await load();
    notices.showNotice(notice);
    expect(banner().className).toBe('notice-banner');
    expect(banner().dataset.noticeId).toBe('n1');
    expect(parts()).toEqual(expected);
    expect(banner().querySelector('img')).toBeNull();
    expect(banner().nextElementSibling).toBe($('billing-row'));
    expect(logged).toContain('notice-banner shown: id=n1');
  });

  it('the action opens its https link; an opener failure is ignored', async () => {
    await load();
    ipc.reject('fw:opener.open_url', 'opener: no handler');
    notices.showNotice({ id: 'n1', text: 't', action_label: 'Details', action_url: 'https://status.example/x' });
    banner().querySelector('.notice-banner__action').click();
    await vi.waitFor(() => expect(opened()).toEqual(['https://status.example/x']));
    expect(banner()).not.toBeNull();
  });

  it('the same id is not rebuilt; another id replaces the banner', async () => {
    await load();
    notices.showNotice({ id: 'n1', text: 'one' });
    const first = banner();
    notices.showNotice({ id: 'n1', text: 'changed' });
    expect(banner()).toBe(first);
    expect(first.textContent).toContain('one');
    notices.showNotice({ id: 'n2', text: 'two' });
    expect(document.querySelectorAll('#notice-banner')).toHaveLength(1);
    expect([banner().dataset.noticeId, banner().firstChild.textContent]).toEqual(['n2', 'two']);
  });

  it('without a billing row it goes first into the settings, else into the body', async () => {
    await load();
    $('billing-row').remove();
    notices.showNotice({ id: 'n1', text: 't' });
    expect(document.querySelector('.settings').firstElementChild).toBe(banner());
    banner().remove();
    document.querySelector('.settings').remove();
    notices.showNotice({ id: 'n2', text: 't' });
    expect(document.body.firstElementChild).toBe(banner());
  });
});

describe('dismissed notices', () => {
  it('closing removes the banner and keeps the id; it is never shown again', async () => {
    localStorage.setItem('dismissedNotices', JSON.stringify(['old']));
    await load();
    notices.showNotice({ id: 'n1', text: 't' });
    banner().querySelector('.notice-banner__close').click();
    expect(banner()).toBeNull();
    expect(JSON.parse(localStorage.getItem('dismissedNotices'))).toEqual(['old', 'n1']);
    notices.showNotice({ id: 'n1', text: 't' });
    notices.showNotice({ id: 'old', text: 't' });
    expect(banner()).toBeNull();
  });

  it.each([
    ['missing', null],
    ['not JSON', '{oops'],
    ['not an array', '{"n1":true}'],
  ])('a %s value counts as empty', async (_, value) => {
    if (value !== null) localStorage.setItem('dismissedNotices', value);
    await load();
    expect(notices.dismissedNotices()).toEqual([]);
    notices.showNotice({ id: 'n1', text: 't' });
    expect(banner()).not.toBeNull();
    notices.dismissNotice('n1');
    expect(localStorage.getItem('dismissedNotices')).toBe('["n1"]');
  });

  it('storage errors are ignored: the set reads as empty, a failed write only loses the dismissal', async () => {
    await load();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    notices.showNotice({ id: 'n1', text: 't' });
    expect(() => banner().querySelector('.notice-banner__close').click()).not.toThrow();
    expect(banner()).toBeNull();
  });
});
