// The signed-in session of the main page: the bearer token and the account's
// e-mail as the page keeps them in memory (null while signed out), and the
// listeners told when a session begins, ends or the service finds it expired.
// Imports nothing of the page's own, so that every module may read it and
// listen to it: each screen bound to the account clears itself at sign-out.

let token = null;
let email = null;
const listeners = [];

/** The session token, or null while signed out. Each request reads it when it is sent. */
export function getSessionToken() {
  return token;
}

export function getSessionEmail() {
  return email;
}

/** Sets or clears the token alone, telling no one (a sign-in still being stored or refused). */
export function setSessionToken(next) {
  token = next ?? null;
  if (token === null) email = null;
}

/**
 * Registers `fn` for the changes {kind: "signed-in", email}, {kind: "signed-out"}
 * and {kind: "expired"}. A listener's failure stays with it.
 */
export function onSessionChange(fn) {
  listeners.push(fn);
}

function tell(change) {
  return Promise.allSettled(
    listeners.map((fn) => {
      try {
        return Promise.resolve(fn(change));
      } catch (e) {
        return Promise.reject(e);
      }
    }),
  );
}

/** A session began (sign-in form, sign-in link or stored session); the listeners are not waited for. */
export function beginSession(nextToken, nextEmail) {
  token = nextToken;
  email = nextEmail ?? null;
  tell({ kind: 'signed-in', email: nextEmail });
}

/** The service refused the token; resolves once every listener has finished. */
export async function expire() {
  await tell({ kind: 'expired' });
}

/**
 * The session ended: the token is cleared, then every listener is told at
 * once (before the call returns), so that nothing of the account stays on
 * screen for the next one.
 */
export function endSession() {
  token = null;
  email = null;
  tell({ kind: 'signed-out' });
}
