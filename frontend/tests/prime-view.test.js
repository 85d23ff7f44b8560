import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  INACTIVE_PRIME, PRIME_CONDITIONS, dashboardPrime, overlayPrime, primeOverlayMarkup, primePanelMarkup,
  primeProgressOf, storedOverlayFlag,
} from '../src/prime-view.js';

const flags = (...met) => PRIME_CONDITIONS.map((_, i) => met.includes(i + 1));
const FOUR_OF_TEN = [true, true, false, true, false, false, true, false, false, false];
const live = (fields) => ({ active: true, conditions: FOUR_OF_TEN, species: 'Tenontosaurus', growth: 0.5, ...fields });

// The texts both views show for one answer: dashboard species, growth, score,
// verdict, bar width and eligible mark; overlay score and its standing line.
function shown(answer) {
  const p = primeProgressOf(answer);
  const d = dashboardPrime(p);
  const o = overlayPrime(p);
  const standing = /<span>([^<]*)<\/span><\/div>/.exec(o.contentMarkup)?.[1] ?? null;
  return {
    species: d.species, growth: d.growth, score: d.score, verdict: d.verdict, fill: d.fillPercent,
    eligible: d.eligible, overlayScore: o.score, standing,
  };
}

test('derived values and texts of both views, one answer each', () => {
  const waiting = {
    species: '—', growth: 'Join with a dinosaur', score: '0 / 5', verdict: 'WAITING', fill: 0, eligible: false,
    overlayScore: '— / 5', standing: null,
  };
  const cases = [
    ['no account (inactive answer)', INACTIVE_PRIME, waiting],
    ['nothing answered', undefined, waiting],
    ['active without a conditions list', { active: true, conditions_met: 4, species: 'Rex', is_eligible: true }, waiting],
    ['conditions without active', { conditions: FOUR_OF_TEN, required: 7 }, { ...waiting, score: '0 / 7' }],
    ['four of ten, conditions_met absent', live({ required: 5, is_eligible: false }), {
      species: 'Tenontosaurus', growth: '50% growth', score: '4 / 5', verdict: '1 REMAINING', fill: 80, eligible: false,
      overlayScore: '4 / 5', standing: '50% growth · 1 remaining' }],
    ['required 0 counts as 5', live({ required: 0 }), { score: '4 / 5' }],
    ['required absent counts as 5', live({}), { score: '4 / 5' }],
    ['required null counts as 5', live({ required: null }), { score: '4 / 5' }],
    ['required empty counts as 5', live({ required: '' }), { score: '4 / 5' }],
    ['required not a number counts as 5', live({ required: 'x' }), { score: '4 / 5', verdict: '1 REMAINING' }],
    ['required as numeric text', live({ required: '8' }), { score: '4 / 8', verdict: '4 REMAINING', fill: 50 }],
    ['seven met of five, not eligible', live({ conditions_met: 7, required: 5 }), {
      score: '7 / 5', verdict: '0 REMAINING', fill: 100, eligible: false, standing: '50% growth · 0 remaining' }],
    ['eligible', live({ conditions_met: 5, is_eligible: true }), {
      verdict: 'PRIME ELIGIBLE', fill: 100, eligible: true, overlayScore: '5 / 5', standing: '50% growth · PRIME ELIGIBLE' }],
    ['eligible verdict with few flags', live({ is_eligible: 1 }), { verdict: 'PRIME ELIGIBLE', fill: 80, eligible: true }],
    ['conditions_met as numeric text', live({ conditions_met: '3' }), { score: '3 / 5', verdict: '2 REMAINING', fill: 60 }],
    ['conditions_met not a number falls back to the flags', live({ conditions_met: 'abc' }), { score: '4 / 5', fill: 80 }],
    ['conditions_met null counts the flags', live({ conditions_met: null }), { score: '4 / 5' }],
    ['negative conditions_met keeps the bar empty', live({ conditions_met: -2 }), { score: '-2 / 5', fill: 0, verdict: '7 REMAINING' }],
    ['growth 0.456', live({ growth: 0.456 }), { growth: '46% growth', standing: '46% growth · 1 remaining' }],
    ['growth not a number counts as 0', live({ growth: 'fast' }), { growth: '0% growth' }],
    ['growth missing counts as 0', live({ growth: undefined }), { growth: '0% growth' }],
    ['growth as numeric text', live({ growth: '0.25' }), { growth: '25% growth' }],
    ['no species', live({ species: undefined }), { species: 'Unknown' }],
    ['empty species', live({ species: '' }), { species: 'Unknown' }],
    ['twelve flags: only the first ten count', live({ conditions: [...flags(1, 2), true, true] }), { score: '2 / 5', fill: 40 }],
    ['three flags: the rest are open', live({ conditions: [true, 1, 'yes'] }), { score: '3 / 5' }],
  ];
  for (const [name, answer, expected] of cases) {
    const actual = shown(answer);
    const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, actual[key]]));
    assert.deepEqual(picked, expected, name);
  }
});

test('flags: the first ten entries, padded with open ones; none when not live', () => {
  assert.deepEqual(primeProgressOf(live({ conditions: [true, 0, 'x', null] })).flags,
    [true, false, true, false, false, false, false, false, false, false]);
  assert.deepEqual(primeProgressOf({ active: false, conditions: flags(1, 2, 3) }).flags, flags());
  assert.equal(primeProgressOf(live({ conditions: flags(...Array.from({ length: 10 }, (_, i) => i + 1)) })).met, 10);
});

test('dashboard cards: ten in flag order, a check or the number, the state word', () => {
  const { cardsMarkup } = dashboardPrime(primeProgressOf(live({})));
  const cards = [...cardsMarkup.matchAll(/<article class="([^"]+)"><div class="prime-condition-mark">([^<]+)<\/div><div class="prime-condition-text"><h3>([^<]+)<\/h3><p>[^<]+<\/p><\/div><span class="prime-condition-state">([A-Z]+)<\/span><\/article>/g)]
    .map((m) => [m[1], m[2], m[4]]);
  assert.equal(cards.length, 10);
  assert.deepEqual(cards.slice(0, 4), [
    ['prime-condition complete', '✓', 'COMPLETE'], ['prime-condition complete', '✓', 'COMPLETE'],
    ['prime-condition', '3', 'INCOMPLETE'], ['prime-condition complete', '✓', 'COMPLETE'],
  ]);
  assert.deepEqual(cards[9], ['prime-condition', '10', 'INCOMPLETE']);
  assert.match(cardsMarkup, /<h3>Be born from a nest<\/h3><p>Join the life through another player&#39;s nest\.<\/p>/);
});

test('overlay list: ten items, "✓" complete and "○" open; species escaped, missing shows nothing', () => {
  const { contentMarkup } = overlayPrime(primeProgressOf(live({ species: '<b>&' })));
  const items = [...contentMarkup.matchAll(/<li( class="complete")?><span class="prime-overlay-mark">(.)<\/span><span>([^<]+)<\/span><\/li>/g)]
    .map((m) => [Boolean(m[1]), m[2], m[3]]);
  assert.equal(items.length, 10);
  assert.deepEqual(items[0], [true, '✓', 'Visit a Sanctuary as a juvenile']);
  assert.deepEqual(items[2], [false, '○', 'Achieve a perfect diet']);
  assert.match(contentMarkup, /<div class="prime-overlay-species"><strong>&lt;b&gt;&amp;<\/strong>/);
  assert.match(overlayPrime(primeProgressOf(live({ species: null }))).contentMarkup, /<strong><\/strong>/);
  assert.equal(overlayPrime(primeProgressOf(INACTIVE_PRIME)).contentMarkup,
    '<p class="prime-overlay-waiting">Join with a dinosaur to begin.</p>');
});

test('the markup starts in the inactive state', () => {
  assert.match(primePanelMarkup, /<strong id="prime-species">—<\/strong>\s*<span id="prime-growth">Join with a dinosaur<\/span>/);
  assert.match(primePanelMarkup, /<strong id="prime-score">0 \/ 5<\/strong>/);
  assert.match(primePanelMarkup, /<strong id="prime-eligibility">WAITING<\/strong>/);
  assert.equal(primePanelMarkup.match(/class="prime-condition"/g).length, 10);
  assert.match(primeOverlayMarkup(), /<span>PRIME PROGRESS<\/span><strong id="prime-overlay-score">— \/ 5<\/strong>/);
  assert.match(primeOverlayMarkup(), /Join with a dinosaur to begin\./);
});

test('only a stored "true" switches the overlay on', () => {
  const cases = [['true', true], ['false', false], [null, false], ['TRUE', false], ['1', false], ['', false]];
  for (const [stored, on] of cases) {
    assert.equal(storedOverlayFlag({ getItem: () => stored }), on, String(stored));
  }
});
