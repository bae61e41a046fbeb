import { describe, expect, it } from 'vitest';
import { buildDefines } from '../build-defines.js';

describe('buildDefines', () => {
  it.each([
    ['ON', true],
    ['on', true],
    ['TRUE', true],
    ['1', true],
    ['OFF', false],
    ['0', false],
    ['', false],
    [undefined, false],
  ])('TAVRIN_STORE_BUILD=%s gives %s', (value, expected) => {
    const defines = buildDefines({ TAVRIN_STORE_BUILD: value });
    expect(JSON.parse(defines.__TAVRIN_STORE_BUILD__)).toBe(expected);
  });

  it('the service URL becomes a string literal, quotes included', () => {
    const url = 'https://api.example.org/v1?q="x"';
    const defines = buildDefines({ TAVRIN_SERVICE_URL: url });
    expect(JSON.parse(defines.__TAVRIN_SERVICE_URL__)).toBe(url);
    expect(JSON.parse(buildDefines({}).__TAVRIN_SERVICE_URL__)).toBe('');
  });
});
