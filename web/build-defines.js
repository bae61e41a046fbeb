// Build-time constants of the pages, from the environment the native build sets.

const TRUE_WORDS = new Set(['ON', 'TRUE', 'YES', '1']);

/** Vite `define` entries for `env` (TAVRIN_SERVICE_URL, TAVRIN_STORE_BUILD). */
export function buildDefines(env) {
  const store = TRUE_WORDS.has(String(env.TAVRIN_STORE_BUILD ?? '').trim().toUpperCase());
  return {
    __TAVRIN_SERVICE_URL__: JSON.stringify(env.TAVRIN_SERVICE_URL ?? ''),
    __TAVRIN_STORE_BUILD__: JSON.stringify(store),
  };
}
