// Diagnostic log of the main page: the web console and the hidden log pane.

/** A failure as text: a plain string as it is, an Error as "Name: message". */
export function failureText(e) {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return `${e.name}: ${e.message}`;
  return String(e);
}

/** What a failure says, for a message the user reads: an Error's message only, anything else as failureText. */
export function failureMessage(e) {
  return e instanceof Error ? e.message : failureText(e);
}

/** Writes one line to the console and on top of the #log pane (UTC time of day). */
export function log(text) {
  console.log(`[tavrin] ${text}`);
  const pane = document.getElementById('log');
  if (!pane) return;
  const time = new Date().toISOString().slice(11, 19);
  pane.textContent = `[${time}] ${text}\n${pane.textContent}`;
}
