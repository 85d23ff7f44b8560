// Markup of the Storage panel: slot cards and reward cards. No DOM here.
import { escapeHtml } from './text.js';

export const storagePanelMarkup = `
  <div class="section-head">
    <div>
      <h1>Dinosaur Storage</h1>
      <p>Live, Steam-bound storage for this player only.</p>
    </div>
    <button id="refresh-storage" class="secondary" type="button">Refresh</button>
  </div>
  <div class="danger-banner"><strong>Storage changes your live dinosaur.</strong> Storing kills it only after a successful capture. Restoring immediately overwrites your current same-species dinosaur.</div>
  <div id="storage-status" class="inline-status"></div>
  <div id="storage-slots" class="storage-grid"></div>
  <section class="rewards">
    <div class="section-head">
      <div>
        <h2>Reward box</h2>
        <p>Redeem rewards into the first empty storage slot.</p>
      </div>
    </div>
    <div id="reward-items" class="reward-grid"></div>
  </section>`;

function hasGrowth(growth) {
  return growth !== null && growth !== undefined && Number.isFinite(Number(growth));
}

function storedSummary(slot) {
  const species = slot.species ? String(slot.species) : 'Stored dinosaur';
  if (!hasGrowth(slot.growth)) return species;
  return `${species} · ${Math.round(Number(slot.growth) * 100)}% growth`;
}

// What one slot's card shows, decided by its state.
export function slotCardModel(slot) {
  const state = slot.state;
  if (state === 'empty') {
    return { cardClass: 'empty', heading: 'Empty slot', summary: 'Empty and ready', details: false,
      button: { text: 'Store current dino here', action: 'store' } };
  }
  if (state === 'pending') {
    return { cardClass: 'pending', heading: 'Synchronizing', summary: 'Synchronizing…', details: false,
      button: { text: 'Working…', action: null } };
  }
  if (state === 'stored') {
    return { cardClass: 'stored', heading: slot.species ? String(slot.species) : 'Stored dinosaur',
      summary: storedSummary(slot), details: true,
      button: { text: 'Restore & overwrite current dino', action: 'restore' } };
  }
  return { cardClass: String(state ?? ''), heading: 'Empty slot', summary: storedSummary(slot), details: false,
    button: { text: 'Working…', action: null } };
}

function mutationGroup(title, list) {
  const items = Array.isArray(list) ? list : [];
  const body = items.length === 0
    ? '<p class="mutation-empty">None recorded</p>'
    : `<ul>${items.map((text) => `<li>${escapeHtml(text)}</li>`).join('')}</ul>`;
  return `<section class="mutation-group"><h3>${escapeHtml(title)}</h3>${body}</section>`;
}

function slotDetails(slot) {
  const prime = slot.is_prime === true
    ? '<div class="prime-state prime">PRIME</div>'
    : '<div class="prime-state not-prime">NOT PRIME</div>';
  return `<div class="mutation-details">${mutationGroup('Active mutations', slot.mutations)}${mutationGroup('Inherited mutations', slot.parent_mutations)}</div>${prime}`;
}

// One card; `index` is the slot's place in the answer, which the panel uses
// to find the slot again when its button is clicked.
export function slotCardMarkup(slot, index) {
  const card = slotCardModel(slot);
  const button = card.button.action
    ? `<button class="danger" type="button" data-slot-index="${index}" data-slot-action="${card.button.action}">${escapeHtml(card.button.text)}</button>`
    : `<button type="button" disabled>${escapeHtml(card.button.text)}</button>`;
  return `<article class="storage-card ${escapeHtml(card.cardClass)}">`
    + `<div class="slot-number">SLOT ${escapeHtml(slot.slot)}</div>`
    + `<h2>${escapeHtml(card.heading)}</h2>`
    + `<p>${escapeHtml(card.summary)}</p>`
    + (card.details ? slotDetails(slot) : '')
    + button
    + '</article>';
}

export function slotCardsMarkup(slots) {
  return (Array.isArray(slots) ? slots : []).map(slotCardMarkup).join('');
}

export function rewardCardsMarkup(inbox) {
  const rewards = Array.isArray(inbox) ? inbox : [];
  if (rewards.length === 0) return '<div class="empty-rewards">Your reward box is empty.</div>';
  return rewards.map((reward, index) => '<article class="reward-card"><div>'
    + `<small>${escapeHtml(reward.source)}</small>`
    + `<h3>${escapeHtml(reward.title)}</h3>`
    + `<p>${escapeHtml(reward.description ? reward.description : 'Dinosaur reward')}</p>`
    + `</div><button type="button" data-reward-index="${index}">Redeem to storage</button></article>`).join('');
}

// Whether slot n (compared by numeric value) is stored in a storage answer.
export function slotIsStored(view, n) {
  const slots = view && Array.isArray(view.slots) ? view.slots : [];
  return slots.some((slot) => Number(slot.slot) === Number(n) && slot.state === 'stored');
}

export const slotActionQuestions = {
  store: (n) => ({
    title: 'Store and slay this dinosaur?',
    text: `This captures your current dinosaur into slot ${n}. After the capture succeeds, the server kills that dinosaur. The kill cannot be undone.`,
  }),
  restore: (n) => ({
    title: 'Overwrite your current dinosaur?',
    text: `This immediately overwrites and kills your current same-species dinosaur, restores slot ${n}, and consumes that stored copy. A different species will fail safely.`,
  }),
};
