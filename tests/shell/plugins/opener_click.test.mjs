// The opener's click script, run against a tiny fake DOM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const source = readFileSync(
  fileURLToPath(new URL('../../../src/shell/scripts/opener_click.js', import.meta.url)),
  'utf8',
);

// A page with the script installed; answers what reached the opener.
function loadPage({ invoke } = {}) {
  const listeners = [];
  const opened = [];
  const errors = [];
  const window = {
    addEventListener: (type, listener) => listeners.push({ type, listener }),
    __TARNWICK__: {
      invoke: invoke ?? (async (command, args) => {
        opened.push(JSON.parse(JSON.stringify({ command, args })));
        return null;
      }),
    },
  };
  window.window = window;
  const context = vm.createContext({
    window,
    URL,
    Promise,
    console: { error: (...args) => errors.push(args) },
  });
  vm.runInContext(source, context);
  const click = (event) => {
    for (const { type, listener } of listeners) {
      if (type === 'click') listener(event);
    }
  };
  return { click, opened, errors, listeners };
}

function link(href, target = '') {
  return { nodeName: 'A', href, target };
}

function clickEvent(path, options = {}) {
  return {
    button: 0,
    metaKey: false,
    altKey: false,
    ctrlKey: false,
    shiftKey: false,
    defaultPrevented: false,
    ...options,
    composedPath: () => path,
    preventDefault() {
      this.defaultPrevented = true;
    },
  };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));
const span = { nodeName: 'SPAN' };
const body = { nodeName: 'BODY' };

test('installs one click listener on the window', () => {
  const page = loadPage();
  assert.deepEqual(page.listeners.map((l) => l.type), ['click']);
});

test('hands qualifying clicks to open_url and cancels them in the page', async () => {
  const cases = [
    ['target _blank', [link('https://tarnwick.test/pair', '_blank')], {}, 'https://tarnwick.test/pair'],
    ['ctrl held', [link('http://example.org/')], { ctrlKey: true }, 'http://example.org/'],
    ['shift held', [link('mailto:a@example.org')], { shiftKey: true }, 'mailto:a@example.org'],
    ['tel', [link('tel:+441234', '_blank')], {}, 'tel:+441234'],
    ['nearest link from a child', [span, link('https://a.test/', '_blank'), link('https://outer.test/', '_blank'), body], {}, 'https://a.test/'],
  ];
  for (const [name, path, options, url] of cases) {
    const page = loadPage();
    const event = clickEvent(path, options);
    page.click(event);
    await flush();
    assert.equal(event.defaultPrevented, true, name);
    assert.deepEqual(page.opened, [{ command: 'plugin:opener|open_url', args: { url } }], name);
  }
});

test('leaves every other click to the page', async () => {
  const cases = [
    ['no modifier, no _blank', [link('https://a.test/')], {}],
    ['middle button', [link('https://a.test/', '_blank')], { button: 1 }],
    ['secondary button', [link('https://a.test/', '_blank')], { button: 2 }],
    ['meta key', [link('https://a.test/', '_blank')], { metaKey: true }],
    ['alt key', [link('https://a.test/', '_blank')], { altKey: true }],
    ['cancelled by the page', [link('https://a.test/', '_blank')], { defaultPrevented: true }],
    ['not on a link', [span, body], {}],
    ['link without address', [link('', '_blank')], {}],
    ['file scheme', [link('file:///etc/passwd', '_blank')], {}],
    ['javascript scheme', [link('javascript:alert(1)', '_blank')], {}],
    ['data scheme', [link('data:text/html,x', '_blank')], {}],
    ['our own scheme', [link('tarnwick://localhost/index.html', '_blank')], {}],
    ['nearest link is not openable', [link('javascript:void 0', '_blank'), link('https://outer.test/', '_blank')], {}],
  ];
  for (const [name, path, options] of cases) {
    const page = loadPage();
    const event = clickEvent(path, options);
    const cancelledBefore = event.defaultPrevented;
    page.click(event);
    await flush();
    assert.equal(event.defaultPrevented, cancelledBefore, name);
    assert.deepEqual(page.opened, [], name);
  }
});

test('a refused open is reported on the console and the click stays cancelled', async () => {
  const page = loadPage({
    invoke: async () => {
      throw 'Not allowed to open url https://a.test/';
    },
  });
  const event = clickEvent([link('https://a.test/', '_blank')]);
  page.click(event);
  await flush();
  await flush();
  assert.equal(event.defaultPrevented, true);
  assert.equal(page.errors.length, 1);
  assert.equal(page.errors[0][1], 'Not allowed to open url https://a.test/');
});
