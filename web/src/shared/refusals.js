// The kinds of a native command's refusal that the pages tell apart, as the
// bridge's list gives them (bridge.json's "refusals"): a rejection is the
// owner's plain error text, and its kind is the one whose mark the text holds.
//
//   refusalOf(failure) -> kind | null
import { refusals } from './bridge.json';

const KINDS = Object.entries(refusals.kinds).map(([kind, { mark }]) => [kind, mark]);

/**
 * The kind of a native command's rejection (a plain error text), or null: for
 * a refusal of no listed kind and for any failure that is not a native text.
 */
export function refusalOf(failure) {
  if (typeof failure !== 'string') return null;
  const known = KINDS.find(([, mark]) => failure.includes(mark));
  return known ? known[0] : null;
}
