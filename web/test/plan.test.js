// Plan and quota: the formats, the quota, badge and button rules, the billing
// row, checkout with its https rule, the plan watch, pay-as-you-go and the
// concurrency preflight.
import { describe, expect, it, vi } from 'vitest';
import { installFakeIpc } from './fake-ipc.js';
import { deferred, installFakeService } from './fake-service.js';
import { $, useModuleEnvironment } from './page-harness.js';

vi.mock('../src/main/build-config.js', () => ({ SERVICE_URL: 'https://svc.test', STORE_BUILD: false }));
vi.mock('../src/main/toast.js', () => ({ showToast: vi.fn() }));

const NB = '\u00a0';
const logged = useModuleEnvironment({ lang: 'en' });

let plan;
let ipc;
let svc;
let showToast;

async function load({ routes = {}, lang, token = 'tok' } = {}) {
  if (lang) localStorage.setItem('tavrin_ui_lang', lang);
  ipc = installFakeIpc();
  svc = installFakeService(routes);
  const session = await import('../src/main/session.js');
  plan = await import('../src/main/plan.js');
  ({ showToast } = await import('../src/main/toast.js'));
  session.setSessionToken(token);
}

const emitted = (event) => ipc.calls.filter((c) => c.args?.event === event).map((c) => c.args.payload);
const opened = () => ipc.calls.filter((c) => c.name === 'fw:opener.open_url').map((c) => c.args.url);
const toasts = () => showToast.mock.calls.map(([t]) => t);

function status({ plan: key = 'free', used = 0, monthly = 3600, ...rest } = {}) {
  const { quota, ...others } = rest;
  return {
    plan: key,
    legacy_unlimited: false,
    quota: { used_audio_seconds: used, monthly_audio_seconds: monthly, daily_used_audio_seconds: 0, daily_audio_seconds: null, ...quota },
    prices: { lite_monthly: 49000, pro_monthly: 149000, ultra_monthly: 299000 },
    payg: { available: false, enabled: false, kopeks_per_minute: 0, used_kopeks_this_month: 0, monthly_cap_kopeks: 0 },
    ...others,
  };
}

describe('formats', () => {
  it.each([
    ['en', 'formatRub', 49000, '490 ₽'],
    ['en', 'formatRub', 123456789, '1,234,568 ₽'],
    ['ru', 'formatRub', 123456789, `1${NB}234${NB}568 ₽`],
    ['en', 'formatRub', 4950, '50 ₽'],
    ['en', 'formatRub', undefined, '0 ₽'],
    ['en', 'formatDuration', 59.4, '59 sec'],
    ['en', 'formatDuration', 59.6, '1:00'],
    ['ru', 'formatDuration', 5, '5 сек'],
    ['en', 'formatDuration', 1800, '30:00'],
    ['en', 'formatDuration', 3661, '61:01'],
    ['en', 'formatDuration', -3, '0 sec'],
    ['en', 'formatDuration', null, '0 sec'],
    ['en', 'formatMinutes', 3600, '60 min'],
    ['en', 'formatMinutes', 3599, '59 min'],
    ['ru', 'formatMinutes', 59, '0 мин'],
    ['en', 'formatDate', '2026-03-05T12:00:00Z', 'March 5, 2026'],
    ['ru', 'formatDate', '2026-03-05T12:00:00Z', '5 марта 2026 г.'],
    ['en', 'formatDate', Date.UTC(2026, 11, 31, 12), 'December 31, 2026'],
    ['en', 'formatDate', 'next month', '—'],
    ['en', 'formatDate', '', '—'],
    ['en', 'formatDate', null, '—'],
    ['en', 'formatDate', true, '—'],
    ['en', 'formatDate', {}, '—'],
  ])('%s %s(%j) is %j', async (lang, fn, value, text) => {
    await load({ lang });
    expect(plan[fn](value)).toBe(text);
  });
});

describe('rules', () => {
  it.each([
    ['free, half used', status({ used: 1800 }), { text: 'Used 30:00 of 60 min this month', progress: 50, warn: false, proBadge: false }],
    ['free, 80 % used', status({ used: 2880 }), { text: 'Used 48:00 of 60 min this month', progress: 80, warn: true, proBadge: false }],
    ['free, over the allowance: capped at 100', status({ used: 9000 }), { text: 'Used 150:00 of 60 min this month', progress: 100, warn: true, proBadge: false }],
    ['free without a monthly figure', status({ used: 42, monthly: 0 }), { text: 'Used 42 sec', progress: null, warn: false, proBadge: false }],
    ['pro at 79.5 %: halves round upward', status({ plan: 'pro', used: 1431, monthly: 1800 }), { text: 'Month: 23:51 / 30 min', progress: 80, warn: true, proBadge: true }],
    ['pro at 79.4 %', status({ plan: 'pro', used: 1429, monthly: 1800 }), { text: 'Month: 23:49 / 30 min', progress: 79, warn: false, proBadge: true }],
    ['lite with a daily cap and a date',
      status({ plan: 'lite', used: 600, monthly: 36000, quota: { daily_used_audio_seconds: 30, daily_audio_seconds: 3600 }, active_until: '2026-03-05T12:00:00Z' }),
      { text: 'Month: 10:00 / 600 min · Today: 30 sec / 60 min · until March 5, 2026', progress: 2, warn: false, proBadge: true }],
    ['a paid plan with an unreadable date', status({ plan: 'ultra', used: 0, active_until: 'soon' }),
      { text: 'Month: 0 sec / 60 min · until —', progress: 0, warn: false, proBadge: true }],
    ['unlimited', status({ plan: 'pro', legacy_unlimited: true }), { text: 'No limits', progress: null, warn: false, proBadge: true }],
    ['unlimited with a date', status({ plan: 'enterprise', legacy_unlimited: true, active_until: '2026-03-05T12:00:00Z' }),
      { text: 'No limits · until March 5, 2026', progress: null, warn: false, proBadge: true }],
  ])('quota line: %s', async (_, st, view) => {
    await load();
    expect(plan.quotaView(st)).toEqual(view);
  });

  it.each([
    ['free, half used', status({ used: 1800 }), { label: 'Free 30/60 min', tone: 'ok', pct: 50 }],
    ['free at 80 %', status({ used: 2880, monthly: 3600 }), { label: 'Free 48/60 min', tone: 'warn', pct: 80 }],
    ['free, minutes rounded down', status({ used: 119, monthly: 3659 }), { label: 'Free 1/60 min', tone: 'ok', pct: 3 }],
    ['pro at 80 %', status({ plan: 'pro', used: 1440, monthly: 1800 }), { label: 'Pro 80%', tone: 'warn', pct: 80 }],
    ['an unknown plan key as it comes', status({ plan: 'team', used: 0 }), { label: 'team 0%', tone: 'ok', pct: 0 }],
    ['unlimited', status({ plan: 'pro', legacy_unlimited: true }), { label: '', tone: 'ok', pct: 0 }],
    ['pay-as-you-go spending wins over every plan', status({ plan: 'pro', legacy_unlimited: true, payg: { used_kopeks_this_month: 12350 } }),
      { label: 'PAYG +124 ₽', tone: 'payg', pct: 100 }],
    ['pay-as-you-go on a free plan', status({ used: 3600, payg: { used_kopeks_this_month: 40 } }), { label: 'PAYG +0 ₽', tone: 'payg', pct: 100 }],
  ])('overlay badge: %s', async (_, st, badge) => {
    await load();
    expect(plan.quotaBadge(st)).toEqual(badge);
  });

  it.each([
    ['free', status(), [['lite_monthly', 'Lite', 'Lite · 490 ₽/mo'], ['pro_monthly', 'Pro', 'Pro · 1,490 ₽/mo']]],
    ['free without a Lite price', status({ prices: { pro_monthly: 149000 } }), [['lite_monthly', 'Lite', 'Lite · 490 ₽/mo'], ['pro_monthly', 'Pro', 'Pro · 1,490 ₽/mo']]],
    ['free without any price', status({ prices: undefined }), [['lite_monthly', 'Lite', 'Lite · 490 ₽/mo'], ['pro_monthly', 'Pro', 'Pro']]],
    ['lite', status({ plan: 'lite' }), [['pro_monthly', 'Pro', 'Pro · 1,490 ₽/mo'], ['ultra_monthly', 'Ultra', 'Ultra · 2,990 ₽/mo']]],
    ['pro', status({ plan: 'pro' }), []],
    ['ultra', status({ plan: 'ultra' }), []],
    ['enterprise', status({ plan: 'enterprise' }), []],
  ])('upgrade options of %s', async (_, st, options) => {
    await load();
    expect(plan.upgradeOptions(st).map((o) => [o.planKey, o.planLabel, o.label])).toEqual(options);
  });
});

describe('billing row', () => {
  it('draws a free plan: plan, quota, bar, buttons, badges and the overlay badge', async () => {
    await load({
      routes: {
        'GET /billing/status': { body: status({ used: 1800, quota: { quota_human: '60 min a month', parallel_cap: 2 } }) },
      },
    });
    expect($('billing-row').hidden).toBe(true);
    await plan.renderBilling();
    expect($('billing-row').hidden).toBe(false);
    expect(logged).toContain('billing UI: plan=free used=1800s/3600s');
    expect($('billing-plan').textContent).toBe('Free');
    expect($('billing-plan').dataset.plan).toBe('free');
    expect($('billing-quota').textContent).toBe('Used 30:00 of 60 min this month');
    expect($('billing-progress').hidden).toBe(false);
    expect($('billing-progress-bar').style.width).toBe('50%');
    expect($('billing-progress-bar').dataset.warn).toBe('0');
    expect($('billing-pro-badge').hidden).toBe(true);
    const buttons = [...$('billing-upgrade-btns').children];
    expect(buttons.map((b) => [b.type, b.className, b.textContent])).toEqual([
      ['button', 'btn btn--primary btn--small', 'Lite · 490 ₽/mo'],
      ['button', 'btn btn--primary btn--small', 'Pro · 1,490 ₽/mo'],
    ]);
    expect($('billing-upgrade-btns').hidden).toBe(false);
    // One usage figure: the service's own rounded line is not shown beside it.
    expect($('billing-row').textContent).not.toContain('60 min a month');
    expect($('parallel-cap-badge').textContent).toBe('up to 2 at once');
    expect($('billing-payg').hidden).toBe(true);
    expect(emitted('overlay-quota')).toEqual([{ label: 'Free 30/60 min', tone: 'ok', pct: 50 }]);
    expect(ipc.calls.find((c) => c.args?.event === 'overlay-quota').args.target).toBe('overlay');
  });

  it('a later status redraws: no buttons for pro, unlimited hides the bar, payg meta both ways', async () => {
    let answer = status({ used: 1800, quota: { quota_human: 'x', parallel_cap: 3 } });
    await load({ routes: { 'GET /billing/status': () => ({ body: answer }) } });
    await plan.renderBilling();
    answer = status({
      plan: 'pro',
      legacy_unlimited: true,
      payg: { available: true, enabled: true, kopeks_per_minute: 150, used_kopeks_this_month: 123400, monthly_cap_kopeks: 500000 },
    });
    await plan.renderBilling();
    expect($('billing-plan').dataset.plan).toBe('pro');
    expect($('billing-quota').textContent).toBe('No limits');
    expect($('billing-progress').hidden).toBe(true);
    expect($('billing-pro-badge').hidden).toBe(false);
    expect($('billing-upgrade-btns').children).toHaveLength(0);
    expect($('billing-upgrade-btns').hidden).toBe(true);
    expect($('parallel-cap-badge').textContent).toBe('');
    expect($('billing-payg').hidden).toBe(false);
    expect($('billing-payg-checkbox').checked).toBe(true);
    expect($('billing-payg-meta').textContent).toBe('1.5 ₽/min · spent 1,234 ₽ of 5,000 ₽ this month');
    answer = { ...answer, payg: { ...answer.payg, enabled: false } };
    const { setUiLang } = await import('../src/shared/i18n.js');
    await setUiLang('ru');
    await plan.renderBilling();
    expect($('billing-payg-checkbox').checked).toBe(false);
    expect($('billing-payg-meta').textContent).toBe(`Когда включено: 1,5 ₽/мин, до 5${NB}000 ₽ в месяц`);
    expect(emitted('overlay-quota').at(-1)).toEqual({ label: 'PAYG +1234 ₽', tone: 'payg', pct: 100 });
  });

  it.each([
    ['a refusal', { status: 503, body: 'x'.repeat(100) }, `billing status: HTTP 503 ${'x'.repeat(80)}`],
    ['a network failure', new TypeError('Load failed'), 'billing status fetch failed: TypeError: Load failed'],
    ['an answer that is not JSON', { body: 'oops' }, 'billing status fetch failed: SyntaxError:'],
    ['a JSON answer that is not an object', { body: '42' }, 'billing status fetch failed: Error: the answer is not a JSON object'],
  ])('%s is logged and leaves the row as it was', async (_, failure, line) => {
    let answer = { body: status({ used: 1800 }) };
    await load({ routes: { 'GET /billing/status': () => answer } });
    await plan.renderBilling();
    answer = failure;
    await plan.renderBilling();
    expect(logged.some((l) => l.startsWith(line))).toBe(true);
    expect($('billing-quota').textContent).toBe('Used 30:00 of 60 min this month');
    expect(emitted('overlay-quota')).toHaveLength(1);
  });

  it('without the row in the page it logs and draws nothing', async () => {
    await load({ routes: { 'GET /billing/status': { body: status() } } });
    $('billing-row').remove();
    await plan.renderBilling();
    expect(logged).toContain('billing UI: #billing-row not in DOM');
    expect(emitted('overlay-quota')).toEqual([]);
  });

  it('without a session it sends nothing', async () => {
    await load({ token: null, routes: { 'GET /billing/status': { body: status() } } });
    await plan.renderBilling();
    expect(logged).toContain('billing UI: not signed in yet, skipping');
    expect(svc.requests).toHaveLength(0);
  });

  it('an older answer that arrives after a newer one is not drawn', async () => {
    const slow = deferred();
    const answers = [slow.promise, { body: status({ plan: 'pro', used: 0 }) }];
    await load({ routes: { 'GET /billing/status': () => answers.shift() } });
    const first = plan.renderBilling();
    await plan.renderBilling();
    slow.resolve({ body: status({ plan: 'free' }) });
    await first;
    expect($('billing-plan').textContent).toBe('Pro');
  });
});

describe('sign-out', () => {
  it('hides and empties the row, drops a refresh under way, ends the watch and the overlay badge', async () => {
    const slow = deferred();
    const answers = [{ body: status({ used: 1800, quota: { parallel_cap: 2 } }) }, slow.promise];
    await load({
      routes: {
        'GET /billing/status': () => answers.shift() ?? { body: status({ used: 1800 }) },
        'POST /billing/checkout': { body: { redirectUrl: 'https://pay.example/c' } },
      },
    });
    const session = await import('../src/main/session.js');
    await plan.renderBilling();
    $('billing-upgrade-btns').children[0].click();
    await vi.waitFor(() => expect(plan.isWatchingPlan()).toBe(true));
    const late = plan.renderBilling();
    session.endSession();
    expect(plan.isWatchingPlan()).toBe(false);
    expect($('billing-row').hidden).toBe(true);
    for (const id of ['billing-plan', 'billing-quota', 'parallel-cap-badge']) expect($(id).textContent, id).toBe('');
    expect($('billing-upgrade-btns').children).toHaveLength(0);
    expect(emitted('overlay-quota').at(-1)).toEqual({ label: '', tone: 'ok', pct: 0 });
    slow.resolve({ body: status({ used: 1800 }) });
    await late;
    expect($('billing-row').hidden).toBe(true);
    // A switch of language draws nothing of the last account either.
    plan.redrawBilling();
    expect($('billing-quota').textContent).toBe('');
  });
});

describe('checkout and the plan watch', () => {
  const checkout = (redirectUrl) => ({ 'POST /billing/checkout': { body: { redirectUrl } } });

  it('opens the https checkout page, says so and watches until the plan changes', async () => {
    const plans = ['free', 'free', 'pro'];
    await load({
      routes: {
        ...checkout('https://pay.example/c?s=1'),
        'GET /billing/status': () => ({ body: status({ plan: plans.shift() ?? 'pro', used: 0 }) }),
      },
    });
    await plan.renderBilling();
    $('billing-upgrade-btns').children[1].click();
    await vi.waitFor(() => expect(plan.isWatchingPlan()).toBe(true));
    const post = svc.to('/billing/checkout')[0];
    expect([post.method, post.headers.get('content-type'), post.body]).toEqual(['POST', 'application/json', { plan: 'pro_monthly' }]);
    expect(opened()).toEqual(['https://pay.example/c?s=1']);
    expect(logged).toContain('opened checkout page in system browser');
    // The opener cannot tell whether the browser showed the page: the link stays beside the message.
    expect(toasts()).toEqual([
      {
        kind: 'info',
        title: 'Opening the payment page in your browser',
        message: 'Pro plan. If the page did not open, copy the link into a browser. Return here after payment — status will update.',
        durationMs: null,
        link: 'https://pay.example/c?s=1',
        action: { label: 'Copy link', run: expect.any(Function) },
      },
    ]);
    await toasts()[0].action.run();
    expect(ipc.calls.filter((c) => c.name === 'clipboard_set').map((c) => c.args)).toEqual([{ text: 'https://pay.example/c?s=1' }]);
    expect(plan.isWatchingPlan()).toBe(true);
    await vi.advanceTimersByTimeAsync(3000);
    expect(toasts()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(plan.isWatchingPlan()).toBe(false);
    expect(logged).toContain('pro plan activated');
    expect(toasts()[1]).toEqual({ kind: 'success', title: 'Pro plan activated', message: 'New limits applied.' });
    expect($('billing-plan').textContent).toBe('Pro');
    const polls = svc.to('/billing/status').length;
    await vi.advanceTimersByTimeAsync(30000);
    expect(svc.to('/billing/status')).toHaveLength(polls);
  });

  it.each([
    ['an http link', checkout('http://pay.example/c'), 'Error: the service sent a link that is not https'],
    ['a javascript: link', checkout('javascript:alert(1)'), 'Error: the service sent a link that is not https'],
    ['no link', { 'POST /billing/checkout': { body: {} } }, 'Error: the service sent a link that is not https'],
    ['a refusal', { 'POST /billing/checkout': { status: 400, body: 'y'.repeat(200) } }, `Error: 400: ${'y'.repeat(200)}`],
  ])('%s: the failure toast, nothing opened, no watch', async (_, routes, text) => {
    await load({ routes });
    await plan.openCheckout({ planKey: 'lite_monthly', planLabel: 'Lite', label: 'Lite' }, 'free');
    expect(opened()).toEqual([]);
    expect(logged).toContain(`upgrade failed: ${text}`);
    expect(toasts()).toEqual([{ kind: 'error', title: 'Could not open payment', message: text.slice(0, 120), durationMs: 5000 }]);
    expect(plan.isWatchingPlan()).toBe(false);
  });

  it('the started checkout speaks Russian too', async () => {
    await load({ routes: checkout('https://pay.example/c'), lang: 'ru' });
    await plan.openCheckout({ planKey: 'lite_monthly', planLabel: 'Lite', label: 'Lite' }, 'free');
    expect(toasts()[0]).toMatchObject({
      title: 'Открываем страницу оплаты в браузере',
      message: 'Тариф Lite. Если страница не открылась, скопируйте ссылку в браузер. Вернитесь сюда после оплаты — статус обновится.',
      link: 'https://pay.example/c',
    });
    expect(toasts()[0].action.label).toBe('Копировать ссылку');
  });

  it('a refused opener is the failure toast too', async () => {
    await load({ routes: checkout('https://pay.example/c') });
    ipc.reject('fw:opener.open_url', 'opener: no handler');
    await plan.openCheckout({ planKey: 'lite_monthly', planLabel: 'Lite', label: 'Lite' }, 'free');
    expect(toasts()).toEqual([{ kind: 'error', title: 'Could not open payment', message: 'opener: no handler', durationMs: 5000 }]);
    expect(plan.isWatchingPlan()).toBe(false);
  });

  it.each([['en', 'Could not open payment', 'No web browser is set up on this computer. Copy the link and open it in a browser:', 'Copy link'],
    ['ru', 'Не удалось открыть оплату', 'На этом компьютере не настроен веб-браузер. Скопируйте ссылку и откройте её в браузере:', 'Копировать ссылку']])(
    'without a web browser (%s) the link stays on screen to be copied', async (lang, title, message, label) => {
      await load({ routes: checkout('https://pay.example/c?s=1') });
      const { setUiLang } = await import('../src/shared/i18n.js');
      await setUiLang(lang);
      ipc.reject('fw:opener.open_url', 'opener: no web browser is set up');
      await plan.openCheckout({ planKey: 'lite_monthly', planLabel: 'Lite', label: 'Lite' }, 'free');
      const [toast] = toasts();
      expect(toast).toMatchObject({ kind: 'error', title, message, durationMs: null, link: 'https://pay.example/c?s=1' });
      expect(toast.action.label).toBe(label);
      await toast.action.run();
      expect(ipc.calls.filter((c) => c.name === 'clipboard_set').map((c) => c.args)).toEqual([{ text: 'https://pay.example/c?s=1' }]);
      expect(logged.join('\n')).not.toContain('pay.example');
      await setUiLang('en');
    });

  it.each([
    ['a change at the 40th poll is still reported', 40, true],
    ['no change by the 40th poll ends the watch silently', 41, false],
  ])('%s', async (_, changeAt, reported) => {
    let polls = 0;
    await load({
      routes: {
        'GET /billing/status': () => {
          polls += 1;
          return { body: status({ plan: polls >= changeAt ? 'lite' : 'free' }) };
        },
      },
    });
    plan.watchPlanChange('free');
    await vi.advanceTimersByTimeAsync(120000);
    expect(polls).toBe(reported ? 41 : 40); // the 41st is the refresh after the change
    expect(plan.isWatchingPlan()).toBe(false);
    expect(toasts().map((t) => t.title)).toEqual(reported ? ['Lite plan activated'] : []);
    await vi.advanceTimersByTimeAsync(9000);
    expect(polls).toBe(reported ? 41 : 40);
  });

  it('never has two status requests open: a slow answer holds the next polls back', async () => {
    const slow = deferred();
    let open = 0;
    let most = 0;
    let calls = 0;
    await load({
      routes: {
        'GET /billing/status': async () => {
          calls += 1;
          open += 1;
          most = Math.max(most, open);
          try {
            return calls === 1 ? await slow.promise : { body: status({ plan: calls >= 3 ? 'pro' : 'free' }) };
          } finally {
            open -= 1;
          }
        },
      },
    });
    plan.watchPlanChange('free');
    await vi.advanceTimersByTimeAsync(10000); // three firings while the first is open
    expect(calls).toBe(1);
    slow.resolve({ body: status({ plan: 'free' }) });
    await vi.advanceTimersByTimeAsync(6000);
    expect(most).toBe(1);
    expect(toasts().map((t) => t.title)).toEqual(['Pro plan activated']);
  });

  it('a new checkout replaces the running watch', async () => {
    await load({ routes: { 'GET /billing/status': { body: status({ plan: 'lite' }) } } });
    plan.watchPlanChange('free');
    plan.watchPlanChange('lite');
    await vi.advanceTimersByTimeAsync(3000);
    expect(svc.to('/billing/status')).toHaveLength(1);
    expect(toasts()).toEqual([]);
    expect(plan.isWatchingPlan()).toBe(true);
  });
});

describe('pay-as-you-go toggle', () => {
  it.each([
    ['accepted', { body: { ok: true } }, 'payg toggle: now ON'],
    ['refused', { status: 409, body: 'z'.repeat(90) }, `payg toggle: HTTP 409 ${'z'.repeat(80)}`],
    ['a network failure', new TypeError('Load failed'), 'payg toggle failed: TypeError: Load failed'],
  ])('%s: logged, then the row shows the service state again', async (_, answer, line) => {
    const payg = { available: true, enabled: false, kopeks_per_minute: 100, used_kopeks_this_month: 0, monthly_cap_kopeks: 100000 };
    await load({ routes: { 'POST /billing/payg/toggle': answer, 'GET /billing/status': { body: status({ payg }) } } });
    plan.wirePaygToggle();
    plan.wirePaygToggle();
    await plan.renderBilling();
    const box = $('billing-payg-checkbox');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    await vi.advanceTimersByTimeAsync(0);
    const posts = svc.to('/billing/payg/toggle');
    expect(posts.map((p) => [p.headers.get('content-type'), p.body])).toEqual([['application/json', { enabled: true }]]);
    expect(logged).toContain(line);
    expect(svc.to('/billing/status')).toHaveLength(2);
    expect(box.checked).toBe(false);
  });
});

describe('concurrency preflight', () => {
  it.each([
    ['an empty answer', { body: {} }, [{ used: 1, cap: 1 }]],
    ['nulls', { body: { concurrent_used: null, concurrent_cap: null } }, [{ used: 1, cap: 1 }]],
    ['two of three running', { body: { concurrent_used: 2, concurrent_cap: 3 } }, [{ used: 3, cap: 3 }]],
    ['texts are not counts', { body: { concurrent_used: '2', concurrent_cap: '3' } }, [{ used: 1, cap: 1 }]],
    ['a refusal', { status: 500, body: {} }, []],
    ['a network failure', new TypeError('Load failed'), []],
  ])('%s', async (_, answer, sent) => {
    await load({ routes: { 'GET /api/quota/preflight': answer } });
    await plan.preflightConcurrency();
    expect(emitted('overlay-concurrent')).toEqual(sent);
    expect(logged).toEqual([]);
  });
});
