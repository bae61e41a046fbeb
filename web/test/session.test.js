// The session module: token and e-mail, and the changes its listeners hear.
import { beforeEach, describe, expect, it, vi } from 'vitest';

let session;
beforeEach(async () => {
  vi.resetModules();
  session = await import('../src/main/session.js');
});

describe('session', () => {
  it('a begun session tells every listener, also after one that throws; clearing the token tells no one', () => {
    const heard = [];
    session.onSessionChange(() => {
      throw new Error('broken listener');
    });
    session.onSessionChange((change) => heard.push(change));
    session.setSessionToken('tok-1');
    expect([session.getSessionToken(), heard]).toEqual(['tok-1', []]);
    session.beginSession('tok-2', 'ann@example.org');
    expect([session.getSessionToken(), session.getSessionEmail()]).toEqual(['tok-2', 'ann@example.org']);
    expect(heard).toEqual([{ kind: 'signed-in', email: 'ann@example.org' }]);
    session.setSessionToken(null);
    expect([session.getSessionToken(), session.getSessionEmail(), heard.length]).toEqual([null, null, 1]);
  });

  it('expire resolves only once its listeners have finished, whatever they do', async () => {
    const order = [];
    session.onSessionChange(async (change) => {
      await new Promise((r) => setTimeout(r, 5));
      order.push(`slow ${change.kind}`);
    });
    session.onSessionChange(async () => {
      throw new Error('rejects');
    });
    await session.expire();
    order.push('expired');
    expect(order).toEqual(['slow expired', 'expired']);
  });
});
