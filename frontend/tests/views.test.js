import { test } from 'node:test';
import assert from 'node:assert/strict';
import { viewForLabel } from '../src/views.js';

test('each window label picks its view, anything else is the dashboard', () => {
  const cases = [
    ['main', 'dashboard'],
    ['minimap', 'minimap'],
    ['prime-overlay', 'prime-overlay'],
    ['settings', 'dashboard'],
    ['', 'dashboard'],
  ];
  for (const [label, view] of cases) assert.equal(viewForLabel(label), view, label);
});
