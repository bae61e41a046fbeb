// Processing-style names as the page uses them.

const RETIRED = new Set(['essence', 'telegram', 'prompt']);

/** Retired style names read as "clean"; every other name is kept. */
export function mapDeprecatedStyle(style) {
  return RETIRED.has(style) ? 'clean' : style;
}
