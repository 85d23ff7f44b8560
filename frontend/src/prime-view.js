// The Prime tracker's values and texts for both of its views: the dashboard
// panel and the transparent overlay window. No DOM here.
import { escapeHtml } from './text.js';

export const PRIME_POLL_MS = 2000;
export const PRIME_OVERLAY_KEY = 'tarnwick-prime-overlay-enabled-v1';
const DEFAULT_NEEDED = 5;

// Flag n of the back end's answer belongs to row n. The game gives the flags
// no names: these are the community's.
export const PRIME_CONDITIONS = [
  ['Visit a Sanctuary as a juvenile', 'Enter an active Sanctuary while still juvenile.'],
  ['Be born from a nest', "Join the life through another player's nest."],
  ['Achieve a perfect diet', 'Have all three nutrient types active at the same time.'],
  ['Visit a Mass Migration Zone', 'Enter an active mass-migration area.'],
  ['Visit two Migration Zones', 'Enter two qualifying migration areas during this life.'],
  ['Visit four Patrol Zones', 'Enter four qualifying patrol areas during this life.'],
  ['Remain fertile', 'Avoid triggering temporary infertility.'],
  ['Avoid muscle spasms', 'Do not trigger the muscle-spasms penalty.'],
  ['Raise offspring to subadult', 'Raise at least one nested offspring to subadult growth.'],
  ['Small-species bonus', 'Automatically applies to Hypsi, Troodon, Beipi, Dryo, and Deino.'],
].map(([title, description]) => ({ title, description }));

// Stands for both "no linked account" and "the request failed".
export const INACTIVE_PRIME = Object.freeze({ active: false });

// A number, or numeric text; anything else (NaN, "abc", true, an object) is
// no number, so the caller's fallback applies instead of showing "NaN".
function numberOf(value) {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const isMissing = (value) => value === undefined || value === null || value === '';

/** The values both views show, derived afresh from one answer. */
export function primeProgressOf(answer) {
  const progress = answer && typeof answer === 'object' ? answer : INACTIVE_PRIME;
  const live = progress.active === true && Array.isArray(progress.conditions);
  const flags = PRIME_CONDITIONS.map((_, i) => live && Boolean(progress.conditions[i]));
  const counted = flags.filter(Boolean).length;
  const met = live ? (numberOf(progress.conditions_met) ?? counted) : 0;
  const required = numberOf(progress.required);
  const needed = required === null || required === 0 ? DEFAULT_NEEDED : required;
  const eligible = live && Boolean(progress.is_eligible);
  return {
    live,
    flags,
    met,
    needed,
    eligible,
    remaining: Math.max(0, needed - met),
    growthPercent: Math.round((numberOf(progress.growth) ?? 0) * 100) || 0,
    species: isMissing(progress.species) ? null : String(progress.species),
  };
}

// The bar's width in percent, 0 to 100 whatever the answer's numbers.
export function fillPercent({ met, needed }) {
  const percent = (met / needed) * 100;
  return Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
}

function conditionCardMarkup({ title, description }, index, met) {
  return `<article class="prime-condition${met ? ' complete' : ''}">`
    + `<div class="prime-condition-mark">${met ? '✓' : index + 1}</div>`
    + `<div class="prime-condition-text"><h3>${escapeHtml(title)}</h3><p>${escapeHtml(description)}</p></div>`
    + `<span class="prime-condition-state">${met ? 'COMPLETE' : 'INCOMPLETE'}</span>`
    + '</article>';
}

/** What the dashboard panel shows for one answer's derived values. */
export function dashboardPrime(p) {
  let verdict = 'WAITING';
  if (p.eligible) verdict = 'PRIME ELIGIBLE';
  else if (p.live) verdict = `${p.remaining} REMAINING`;
  return {
    species: p.live ? (p.species ?? 'Unknown') : '—',
    growth: p.live ? `${p.growthPercent}% growth` : 'Join with a dinosaur',
    score: `${p.met} / ${p.needed}`,
    verdict,
    eligible: p.eligible,
    fillPercent: fillPercent(p),
    cardsMarkup: PRIME_CONDITIONS.map((condition, i) => conditionCardMarkup(condition, i, p.flags[i])).join(''),
  };
}

const OVERLAY_WAITING = '<p class="prime-overlay-waiting">Join with a dinosaur to begin.</p>';

function overlayItemMarkup({ title }, met) {
  return `<li${met ? ' class="complete"' : ''}><span class="prime-overlay-mark">${met ? '✓' : '○'}</span>`
    + `<span>${escapeHtml(title)}</span></li>`;
}

/** What the overlay shows for one answer's derived values. */
export function overlayPrime(p) {
  if (!p.live) return { score: '— / 5', eligible: false, contentMarkup: OVERLAY_WAITING };
  const standing = p.eligible ? 'PRIME ELIGIBLE' : `${p.remaining} remaining`;
  return {
    score: `${p.met} / ${p.needed}`,
    eligible: p.eligible,
    contentMarkup: `<div class="prime-overlay-species"><strong>${escapeHtml(p.species ?? '')}</strong>`
      + `<span>${p.growthPercent}% growth · ${standing}</span></div>`
      + `<ol class="prime-overlay-list">${PRIME_CONDITIONS.map((c, i) => overlayItemMarkup(c, p.flags[i])).join('')}</ol>`,
  };
}

/** Only a stored "true" switches the overlay on; anything else, or nothing, leaves it off. */
export function storedOverlayFlag(storage) {
  return storage.getItem(PRIME_OVERLAY_KEY) === 'true';
}

const inactive = dashboardPrime(primeProgressOf(INACTIVE_PRIME));

export const primePanelMarkup = `
  <div class="section-head prime-head">
    <div>
      <h1>Prime Progress</h1>
      <p>Live progress from your current dinosaur's server-side Prime flags.</p>
    </div>
    <button id="refresh-prime" class="secondary" type="button">Refresh</button>
  </div>
  <label class="prime-overlay-toggle"><input id="prime-overlay-enabled" type="checkbox"> Show a transparent Prime Progress list on the right side while the game is focused</label>
  <div id="prime-status" class="inline-status"></div>
  <div id="prime-summary" class="prime-summary">
    <div class="prime-summary-box">
      <small class="caption">Current dinosaur</small>
      <strong id="prime-species">${inactive.species}</strong>
      <span id="prime-growth">${inactive.growth}</span>
    </div>
    <div class="prime-summary-box prime-score">
      <small class="caption">Conditions complete</small>
      <strong id="prime-score">${inactive.score}</strong>
      <div class="prime-progress-bar"><i id="prime-progress-fill"></i></div>
    </div>
    <div class="prime-summary-box">
      <small class="caption">Eligibility</small>
      <strong id="prime-eligibility">${inactive.verdict}</strong>
      <span>Eligibility is decided by the game server.</span>
    </div>
  </div>
  <div id="prime-condition-list" class="prime-condition-list">${inactive.cardsMarkup}</div>
  <p class="prime-research-note">The game exposes ten numbered flags but no official human-readable labels. The checklist names are community-mapped; the completion marks and eligibility result come directly from the live server.</p>`;

export function primeOverlayMarkup() {
  return `<div class="prime-overlay-shell">
  <header class="prime-overlay-header"><span>PRIME PROGRESS</span><strong id="prime-overlay-score">— / 5</strong></header>
  <div id="prime-overlay-content" class="prime-overlay-content">${OVERLAY_WAITING}</div>
</div>`;
}
