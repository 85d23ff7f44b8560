// The minimap's stepped pans against Leaflet's own, side by side in Chromium:
// two maps of the minimap's size with the same view, one panning on every
// animation frame (the library's) and one stepped by a timer. The stepped map
// must end every pan exactly where the library's does, with the same events,
// in fewer steps, and stop when told to.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { chromium } from 'playwright-core';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const FOLLOW_PAN = { animate: true, duration: 0.24, easeLinearity: 0.5 };
const STEPS_PER_SECOND = 25;

// Both maps in one page; `window.pans` drives them and reports what each did.
const PAGE_SCRIPT = `
import L from 'leaflet';
import { stepPans } from './frontend/src/map/stepped-pan.js';

function makeMap(stepped) {
  const element = document.createElement('div');
  element.style.cssText = 'width:298px;height:298px;position:relative;overflow:hidden';
  document.body.append(element);
  const map = L.map(element, { crs: L.CRS.Simple, zoomSnap: 0.25, minZoom: -6, maxZoom: 1 });
  if (stepped) stepPans(map, ${STEPS_PER_SECOND});
  map.setView([-3900, 3900], -2, { animate: false });
  const record = { events: [], panePositions: [] };
  for (const name of ['movestart', 'move', 'moveend']) {
    map.on(name, () => {
      record.events.push(name);
      if (name === 'move') {
        const at = L.DomUtil.getPosition(map.getPane('mapPane'));
        record.panePositions.push([at.x, at.y]);
      }
    });
  }
  return { map, record };
}

function stateOf({ map, record }) {
  const pane = L.DomUtil.getPosition(map.getPane('mapPane'));
  const centre = map.getCenter();
  const origin = map.getPixelOrigin();
  const bounds = map.getPixelBounds();
  return {
    centre: [centre.lat, centre.lng],
    zoom: map.getZoom(),
    pixelOrigin: [origin.x, origin.y],
    pixelBounds: [bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y],
    pane: [pane.x, pane.y],
    panning: map.getPane('mapPane').classList.contains('leaflet-pan-anim'),
    events: record.events.slice(),
    panePositions: record.panePositions.slice(),
  };
}

const moveEnd = (map) => new Promise((resolve) => map.once('moveend', resolve));
const maps = { library: makeMap(false), stepped: makeMap(true) };

window.pans = {
  // Pans both maps to each target in turn, each pan waited for.
  async follow(targets, options) {
    const report = { library: [], stepped: [] };
    for (const target of targets) {
      for (const [name, entry] of Object.entries(maps)) {
        entry.record.events = [];
        entry.record.panePositions = [];
        const from = stateOf(entry).pane;
        const started = performance.now();
        const ended = moveEnd(entry.map);
        entry.map.panTo(target, options);
        await ended;
        report[name].push({ ...stateOf(entry), from, ms: performance.now() - started });
      }
    }
    return report;
  },
  // Starts a stepped pan, stops it after stopAfterMs, and reports the map
  // right after the stop and again once the pan would have ended.
  async stopMidway(target, options, stopAfterMs) {
    const entry = maps.stepped;
    entry.record.events = [];
    entry.record.panePositions = [];
    entry.map.panTo(target, options);
    await new Promise((resolve) => setTimeout(resolve, stopAfterMs));
    entry.map.stop();
    const stopped = stateOf(entry);
    await new Promise((resolve) => setTimeout(resolve, 400));
    return { stopped, later: stateOf(entry) };
  },
  // A second pan that starts while the first is under way.
  async overtaken(first, second, options) {
    const report = {};
    for (const [name, entry] of Object.entries(maps)) {
      const ended = new Promise((resolve) => {
        let count = 0;
        entry.map.on('moveend', function counted() {
          count += 1;
          if (count === 2) { entry.map.off('moveend', counted); resolve(); }
        });
      });
      entry.map.panTo(first, options);
      await new Promise((resolve) => setTimeout(resolve, 90));
      entry.map.panTo(second, options);
      await ended;
      report[name] = stateOf(entry);
    }
    return report;
  },
};
`;

let browser;
let page;
let profile;

before(async () => {
  const bundle = await build({
    stdin: { contents: PAGE_SCRIPT, resolveDir: root, loader: 'js' },
    bundle: true, format: 'iife', write: false, logLevel: 'warning',
  });
  profile = mkdtempSync(join(tmpdir(), 'tarnwick-pan-'));
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
    env: { ...process.env, HOME: profile, XDG_CONFIG_HOME: join(profile, 'config'), XDG_CACHE_HOME: join(profile, 'cache') },
  });
  page = await browser.newPage();
  await page.setContent('<!doctype html><body style="margin:0"></body>');
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
});

after(async () => {
  await browser?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Where the minimap follows a walking player, and where a player goes who
// appears far off (beyond the map's own size), then a step of a pixel or two.
const TARGETS = [[-3880, 3930], [-3875, 3931], [-3990, 3800], [-3000, 4600], [-3004, 4609]];

test('a stepped pan ends where the library\'s does, with its events, in fewer steps and on time', async () => {
  const report = await page.evaluate(([targets, options]) => window.pans.follow(targets, options), [TARGETS, FOLLOW_PAN]);
  const ownSteps = [];
  report.stepped.forEach((stepped, i) => {
    const library = report.library[i];
    for (const key of ['centre', 'zoom', 'pixelOrigin', 'pixelBounds', 'pane', 'panning']) {
      assert.deepEqual(stepped[key], library[key], `pan ${i}: ${key}`);
    }
    assert.equal(stepped.panning, false, `pan ${i}: the pan class is taken off at the end`);
    // Same events as the library's pan: one start, moves, one end.
    const shape = (events) => [events[0], events.at(-1), events.filter((e) => e === 'moveend').length];
    assert.deepEqual(shape(stepped.events), ['movestart', 'moveend', 1], `pan ${i}: events`);
    assert.deepEqual(shape(library.events), ['movestart', 'moveend', 1], `pan ${i}: library events`);
    // The 0.24 s is kept: never shorter, and well under the 500 ms between positions.
    assert.ok(stepped.ms >= 239, `pan ${i} took ${stepped.ms} ms`);
    // Each step lies on the way from where the pan started to where it ends,
    // every one further along than the one before.
    const [dx, dy] = [stepped.pane[0] - stepped.from[0], stepped.pane[1] - stepped.from[1]];
    const length = Math.hypot(dx, dy);
    let previous = 0;
    stepped.panePositions.forEach(([x, y], k) => {
      const [ox, oy] = [x - stepped.from[0], y - stepped.from[1]];
      const along = (ox * dx + oy * dy) / length;
      assert.ok(Math.abs(ox * dy - oy * dx) / length < 0.01, `pan ${i}: step ${k} is off the way`);
      assert.ok(along >= previous - 1e-9 && along <= length + 1e-9, `pan ${i}: step ${k} at ${along} of ${length}`);
      previous = along;
    });
    ownSteps.push(stepped.panePositions.length);
  });
  // 0.24 s at 25 steps a second: the first step where the pan starts, six
  // more, and one for a late timer.
  for (const steps of ownSteps) assert.ok(steps <= 8, `steps per pan: ${ownSteps}`);
});

test('stopping a stepped pan leaves the map where it stopped, whole pixels, with no step after', async () => {
  const { stopped, later } = await page.evaluate(([options]) => window.pans.stopMidway([-3700, 4100], options, 110), [FOLLOW_PAN]);
  assert.equal(stopped.panning, false);
  assert.ok(stopped.events.includes('moveend'), 'the pan ended');
  assert.ok(stopped.pane.every(Number.isInteger), `pane at ${stopped.pane}`);
  assert.deepEqual(later.pane, stopped.pane, 'the map stays where it was stopped');
  assert.deepEqual(later.events, stopped.events, 'nothing moves after the stop');
});

// The library rounds where a pan that starts mid-pan ends from where the
// map is at that moment, so here the two may differ by a pixel.
test('a pan started during another ends where the library\'s does', async () => {
  const report = await page.evaluate(([options]) => window.pans.overtaken([-3800, 4000], [-3950, 3850], options), [FOLLOW_PAN]);
  const { stepped, library } = report;
  assert.deepEqual(stepped.pixelOrigin, library.pixelOrigin);
  assert.equal(stepped.panning, false);
  stepped.pane.forEach((v, axis) => assert.ok(Math.abs(v - library.pane[axis]) <= 1, `pane ${stepped.pane} / ${library.pane}`));
});
