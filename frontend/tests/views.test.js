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

test('the dashboard has seven panels in sidebar order, the map active first', async () => {
  const { dashboardMarkup, fatalScreenMarkup } = await import('../src/views.js');
  const markup = dashboardMarkup();
  const items = [...markup.matchAll(/<button class="nav-item( active)?" type="button" data-panel="([a-z]+)">([^<]+)/g)]
    .map((m) => [m[2], m[3], Boolean(m[1])]);
  assert.deepEqual(items, [
    ['map', 'Map', true], ['friends', 'Friends', false], ['storage', 'Storage', false],
    ['commands', 'Commands', false], ['voice', 'Voice', false], ['prime', 'Prime Tracker', false],
    ['settings', 'Settings', false],
  ]);
  const panels = [...markup.matchAll(/<div id="panel-([a-z]+)" class="([^"]+)"/g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(panels, [
    ['map', 'panel active'], ['friends', 'panel'], ['storage', 'panel'], ['commands', 'panel'],
    ['voice', 'panel'], ['prime', 'panel'], ['settings', 'panel placeholder'],
  ]);
  assert.equal(fatalScreenMarkup('Error: <x>\nline 2'),
    '<div class="fatal-error"><h1>Tarnwick Companion could not start</h1><pre>Error: &lt;x&gt;\nline 2</pre></div>');
});

test('the fatal screen cuts a long failure text to a readable length', async () => {
  const { FATAL_TEXT_LIMIT, fatalScreenMarkup } = await import('../src/views.js');
  const shown = (text) => fatalScreenMarkup(text).match(/<pre>([^]*)<\/pre>/)[1];
  const head = 'invalid args `settings`: invalid type: string ';
  const cases = [
    ['at the limit', 'a'.repeat(FATAL_TEXT_LIMIT), 'a'.repeat(FATAL_TEXT_LIMIT)],
    ['a megabyte quoted back', head + 'x'.repeat(1024 * 1024), head + 'x'.repeat(FATAL_TEXT_LIMIT - head.length) + '…'],
    ['a pair of surrogates across the cut', `${'a'.repeat(FATAL_TEXT_LIMIT - 1)}😀tail`, `${'a'.repeat(FATAL_TEXT_LIMIT - 1)}…`],
    ['markup escaped after the cut', `${'a'.repeat(FATAL_TEXT_LIMIT - 1)}<b>`, `${'a'.repeat(FATAL_TEXT_LIMIT - 1)}&lt;…`],
  ];
  for (const [name, text, expected] of cases) assert.equal(shown(text), expected, name);
});
