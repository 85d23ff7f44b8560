import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText, escapeHtml, fullErrorText } from '../src/text.js';

test('escapeHtml replaces the five markup characters in any value', () => {
  const cases = [
    [`<b class="x">Tom & Jerry's</b>`, '&lt;b class=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;'],
    [null, ''],
    [undefined, ''],
    [42, '42'],
    [0, '0'],
    [false, 'false'],
    ['&amp;', '&amp;amp;'],
  ];
  for (const [value, expected] of cases) assert.equal(escapeHtml(value), expected, String(value));
});

test('the error text rule removes the first whole-word "Error: " only', () => {
  const cases = [
    [new Error('Pairing expired'), 'Pairing expired', 'Error: Pairing expired'],
    [new Error('Error: twice'), 'Error: twice', 'Error: Error: twice'],
    ['Voice server connection failed: Error: refused', 'Voice server connection failed: refused', null],
    ['url not allowed on the configured scope: http://x/', 'url not allowed on the configured scope: http://x/', null],
    [new TypeError('Failed to fetch'), 'TypeError: Failed to fetch', 'TypeError: Failed to fetch'],
    ['not_connected', 'not_connected', null],
  ];
  for (const [error, shown, full] of cases) {
    assert.equal(errorText(error), shown, String(error));
    if (full !== null) assert.equal(fullErrorText(error), full);
  }
});
