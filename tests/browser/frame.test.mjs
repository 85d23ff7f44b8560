// The frame in the browser: views by label, the dashboard's start-up, the
// shortcut, the close request, the fatal screen and the token's move into the
// protected store.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { ShellFailure, emitShellEvent, pageWait, startHarness, textOf, waitUntil } from './harness.mjs';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.stop(); });

const viewClasses = (page) => page.evaluate(() => [document.documentElement.className, document.body.className]);

test('each window label gets its view', async () => {
  const cases = [
    ['main', 'dashboard-window', true],
    ['minimap', 'minimap-window', false],
    ['prime-overlay', 'prime-overlay-window', false],
    ['settings-window', 'dashboard-window', true],
  ];
  for (const [label, viewClass, dashboard] of cases) {
    const page = await harness.openPage(label);
    assert.deepEqual(await viewClasses(page), [viewClass, viewClass], label);
    assert.equal(await page.evaluate(() => Boolean(document.querySelector('#app > main.dashboard-shell'))), dashboard, label);
    await page.close();
  }
});

test('a dashboard without a linked account says so everywhere and shows nothing of the back end', async () => {
  harness.shell.token = null;
  harness.backend.clearRequests();
  const page = await harness.openPage('main');
  await pageWait(page, () => document.getElementById('storage-status').textContent !== '', undefined, 'storage status');
  assert.equal(await textOf(page, '#connection-label'), 'Not connected');
  assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');
  assert.equal(await textOf(page, '#storage-status'), 'Connect your Steam account to view Storage.');
  assert.equal(await page.evaluate(() => document.getElementById('storage-status').className), 'inline-status');
  const friendControls = await page.evaluate(() => ['friend-code', 'friend-redeem', 'friend-code-input']
    .map((id) => document.getElementById(id).disabled));
  assert.deepEqual(friendControls, [true, true, true]);
  assert.equal(await page.isVisible('#friend-auth-warning'), false, 'friends panel is not shown yet');
  assert.deepEqual(harness.backend.requests(), [], 'nothing is sent without a token');
  assert.equal(await page.isVisible('#dialog'), false);

  await page.click('.nav-item[data-panel="storage"]');
  await harness.screenshot(page, 'dashboard-not-linked');
  await page.click('.nav-item[data-panel="friends"]');
  assert.equal(await page.isVisible('#friend-auth-warning'), true);
  await page.click('.nav-item[data-panel="settings"]');
  const active = await page.evaluate(() => [...document.querySelectorAll('.active')].map((e) => e.id || e.dataset.panel));
  assert.deepEqual(active, ['settings', 'panel-settings']);
  await harness.screenshot(page, 'dashboard-settings');
  await page.close();
});

test('Alt+M raises the dashboard on "Pressed" only, and the close request becomes shutdown_companion', async () => {
  harness.shell.calls = [];
  const page = await harness.openPage('main');
  await waitUntil(() => harness.shell.nativeCalls('plugin:global-shortcut|register').length === 1, { what: 'shortcut registration' });
  assert.deepEqual(harness.shell.nativeCalls('plugin:global-shortcut|register')[0].args, { shortcuts: ['Alt+M'] });

  assert.equal(await emitShellEvent(page, 'global-shortcut', { shortcut: 'Alt+M', state: 'Pressed' }), 1);
  await emitShellEvent(page, 'global-shortcut', { shortcut: 'Alt+M', state: 'Released' });
  await emitShellEvent(page, 'global-shortcut', { shortcut: 'Ctrl+K', state: 'Pressed' });
  await waitUntil(() => harness.shell.nativeCalls('raise_dashboard').length === 1, { what: 'raise_dashboard' });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(harness.shell.nativeCalls('raise_dashboard').length, 1);
  assert.deepEqual(harness.shell.nativeCalls('raise_dashboard')[0].args, {});

  await waitUntil(() => emitShellEvent(page, 'close-requested'), { what: 'close handling' });
  await waitUntil(() => harness.shell.nativeCalls('shutdown_companion').length === 1, { what: 'shutdown_companion' });
  assert.deepEqual(harness.shell.nativeCalls('shutdown_companion')[0], { label: 'main', command: 'shutdown_companion', args: {} });

  // A failing shutdown leaves the dashboard as it is.
  harness.shell.nativeAnswers.shutdown_companion = () => { throw new ShellFailure('exit refused'); };
  await emitShellEvent(page, 'close-requested');
  await waitUntil(() => harness.shell.nativeCalls('shutdown_companion').length === 2, { what: 'second shutdown' });
  assert.equal(await page.isVisible('.dashboard-shell'), true);
  delete harness.shell.nativeAnswers.shutdown_companion;

  // The overlays register neither the shortcut nor close handling.
  harness.shell.calls = [];
  const minimap = await harness.openPage('minimap');
  assert.equal(await emitShellEvent(minimap, 'close-requested'), 0);
  assert.equal(await emitShellEvent(minimap, 'global-shortcut', { shortcut: 'Alt+M', state: 'Pressed' }), 0);
  // (the dashboard's voice status poll goes on meanwhile)
  assert.deepEqual(harness.shell.calls.filter((c) => c.label === 'minimap'), []);
  await minimap.close();
  await page.close();
});

test('a refused shortcut only warns, start-up goes on', async () => {
  harness.shell.nativeAnswers['plugin:global-shortcut|register'] = () => { throw new ShellFailure('HotKey already registered'); };
  const page = await harness.openPage('main');
  const warnings = [];
  page.on('console', (message) => { if (message.type() === 'warning') warnings.push(message.text()); });
  await page.reload();
  await pageWait(page, () => document.getElementById('storage-status')?.textContent !== '', undefined, 'storage status');
  assert.ok(warnings.some((text) => text.startsWith('Companion shortcut unavailable')), warnings.join('\n'));
  delete harness.shell.nativeAnswers['plugin:global-shortcut|register'];
  await page.close();
});

test('a failure that escapes start-up shows the fatal screen with its full text', async () => {
  const page = await harness.openPage('main', { refuseEvents: ['close-requested'] });
  await pageWait(page, () => Boolean(document.querySelector('.fatal-error')), undefined, 'fatal screen');
  assert.equal(await textOf(page, '.fatal-error h1'), 'Tarnwick Companion could not start');
  assert.equal(await textOf(page, '.fatal-error pre'), 'Command plugin:event|listen not allowed by ACL');
  assert.equal(await page.evaluate(() => document.querySelector('.dashboard-shell')), null);
  await harness.screenshot(page, 'fatal-screen');
  await page.close();
});

test('a token store that cannot be read leaves the dashboard up, not linked, with the reason in the top bar and the Storage panel', async () => {
  const reason = 'cannot read Tarnwick Companion bearer token from the keyring: the keyring that holds it is locked';
  harness.shell.tokenReadFailure = reason;
  try {
    const page = await harness.openPage('main');
    await pageWait(page, () => document.getElementById('storage-status')?.textContent !== '', undefined, 'storage status');
    assert.equal(await page.evaluate(() => document.querySelector('.fatal-error')), null);
    assert.equal(await textOf(page, '#connection-label'), 'Not connected');
    assert.equal(await textOf(page, '#connect-button'), 'Connect Steam');
    assert.equal(await textOf(page, '#storage-status'), reason);
    assert.equal(await page.evaluate(() => document.getElementById('storage-status').className), 'inline-status error');
    assert.equal(await textOf(page, '#pairing-note'), reason);
    // "Connect Steam" links no second account over the one the store keeps.
    await page.click('#connect-button');
    await page.waitForTimeout(500);
    assert.equal(harness.backend.requests({ method: 'POST', path: '/companion/pair' }).length, 0);
    assert.equal(await textOf(page, '#pairing-note'), reason);
    await harness.screenshot(page, 'dashboard-token-store-unreadable');
    await page.close();
  } finally {
    harness.shell.tokenReadFailure = null;
  }
});

test('a token left in local storage moves into the protected store', async () => {
  harness.shell.token = null;
  const token = harness.backend.issueToken();
  const minimap = await harness.openPage('minimap');
  await minimap.evaluate((t) => localStorage.setItem('tarnwick.companion.token.v1', t), token);
  const page = await harness.openPage('main');
  await pageWait(page, () => document.getElementById('connection-label').textContent === 'Steam connected', undefined, 'linked');
  assert.equal(harness.shell.token, token);
  assert.equal(await page.evaluate(() => localStorage.getItem('tarnwick.companion.token.v1')), null);
  await page.close();
  await minimap.close();
});
