import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fiveDigitCode } from '../src/codes.js';

test('a typed code is exactly five ASCII digits, blanks around it ignored', () => {
  const cases = [
    ['12345', '12345'], ['  04217 ', '04217'], [' 12345 ', '12345'], ['00420', '00420'],
    ['1234', null], ['1234 ', null], ['123456', null], ['12a45', null], ['12 45', null], ['', null],
    ['１２３４５', null], ['١٢٣٤٥', null], ['+1234', null], ['1e345', null], [null, null], [undefined, null],
  ];
  for (const [typed, code] of cases) assert.equal(fiveDigitCode(typed), code, String(typed));
});
