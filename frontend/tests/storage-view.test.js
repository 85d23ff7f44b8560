import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rewardCardsMarkup, slotCardMarkup, slotCardModel, slotIsStored } from '../src/storage-view.js';

test('a slot card follows the slot state', () => {
  const cases = [
    [{ slot: 1, state: 'empty' }, 'empty', 'Empty slot', 'Empty and ready', false, 'Store current dino here', 'store'],
    [{ slot: 2, state: 'pending', species: 'Omniraptor' }, 'pending', 'Synchronizing', 'Synchronizing…', false, 'Working…', null],
    [{ slot: 3, state: 'stored', species: 'Tenontosaurus', growth: 0.5 }, 'stored', 'Tenontosaurus', 'Tenontosaurus · 50% growth', true, 'Restore & overwrite current dino', 'restore'],
    [{ slot: 4, state: 'stored', species: 'Pteranodon', growth: null }, 'stored', 'Pteranodon', 'Pteranodon', true, 'Restore & overwrite current dino', 'restore'],
    [{ slot: 5, state: 'stored', growth: 0.125 }, 'stored', 'Stored dinosaur', 'Stored dinosaur · 13% growth', true, 'Restore & overwrite current dino', 'restore'],
    [{ slot: 6, state: 'stored', species: '', growth: 0.005 }, 'stored', 'Stored dinosaur', 'Stored dinosaur · 1% growth', true, 'Restore & overwrite current dino', 'restore'],
    [{ slot: 7, state: 'stored', species: 'Beipiaosaurus', growth: 1 }, 'stored', 'Beipiaosaurus', 'Beipiaosaurus · 100% growth', true, 'Restore & overwrite current dino', 'restore'],
    [{ slot: 8, state: 'locked', species: 'Deinosuchus', growth: 0.25 }, 'locked', 'Empty slot', 'Deinosuchus · 25% growth', false, 'Working…', null],
  ];
  for (const [slot, cardClass, heading, summary, details, text, action] of cases) {
    assert.deepEqual(slotCardModel(slot), { cardClass, heading, summary, details, button: { text, action } }, JSON.stringify(slot));
  }
});

test('a stored card lists both mutation groups and the Prime mark', () => {
  const plain = slotCardMarkup({ slot: 1, state: 'stored', species: 'Dryosaurus', mutations: [], is_prime: false }, 0);
  assert.equal(plain.match(/None recorded/g).length, 2);
  assert.match(plain, /<div class="prime-state not-prime">NOT PRIME<\/div>/);
  assert.match(plain, /<button class="danger" type="button" data-slot-index="0" data-slot-action="restore">Restore &amp; overwrite current dino<\/button>/);

  const prime = slotCardMarkup({
    slot: 2, state: 'stored', species: 'Stegosaurus',
    mutations: ['Reinforced Tendons', 'Hematophagy'], parent_mutations: ['Enlarged Meniscus'], is_prime: true,
  }, 1);
  assert.match(prime, /<h3>Active mutations<\/h3><ul><li>Reinforced Tendons<\/li><li>Hematophagy<\/li><\/ul>/);
  assert.match(prime, /<h3>Inherited mutations<\/h3><ul><li>Enlarged Meniscus<\/li><\/ul>/);
  assert.match(prime, /<div class="prime-state prime">PRIME<\/div>/);

  const pending = slotCardMarkup({ slot: 3, state: 'pending' }, 2);
  assert.doesNotMatch(pending, /mutation-details|prime-state/);
  assert.match(pending, /<button type="button" disabled>Working…<\/button>/);
});

test('every answer value in a card is escaped, slot number and state included', () => {
  const card = slotCardMarkup({
    slot: '<i>9</i>', state: 'stored', species: '<img src=x onerror=alert(1)>',
    mutations: ['"quoted" & <b>'], parent_mutations: ["it's"],
  }, 0);
  assert.doesNotMatch(card, /<img|<i>|<b>/);
  assert.match(card, /SLOT &lt;i&gt;9&lt;\/i&gt;/);
  assert.match(card, /&quot;quoted&quot; &amp; &lt;b&gt;/);
  assert.match(card, /it&#39;s/);
  const odd = slotCardMarkup({ slot: 1, state: 'x" onclick="y' }, 0);
  assert.match(odd, /class="storage-card x&quot; onclick=&quot;y"/);
});

test('the reward box lists rewards or says it is empty', () => {
  assert.equal(rewardCardsMarkup([]), '<div class="empty-rewards">Your reward box is empty.</div>');
  assert.equal(rewardCardsMarkup(undefined), '<div class="empty-rewards">Your reward box is empty.</div>');
  const cards = rewardCardsMarkup([
    { id: 'r1', source: 'Event', title: 'Summer <Prime>', description: '' },
    { id: 'r2', source: 'Support & Co', title: 'Gift', description: 'A "stored" dino' },
  ]);
  assert.equal(cards.match(/class="reward-card"/g).length, 2);
  assert.match(cards, /<small>Event<\/small><h3>Summer &lt;Prime&gt;<\/h3><p>Dinosaur reward<\/p>/);
  assert.match(cards, /<small>Support &amp; Co<\/small><h3>Gift<\/h3><p>A &quot;stored&quot; dino<\/p>/);
  assert.match(cards, /data-reward-index="1">Redeem to storage</);
});

test('a slot counts as stored by its number compared by value', () => {
  const view = { slots: [{ slot: 1, state: 'stored' }, { slot: 2, state: 'pending' }, { slot: '3', state: 'stored' }] };
  const cases = [[1, true], [2, false], [3, true], [4, false]];
  for (const [n, stored] of cases) assert.equal(slotIsStored(view, n), stored, String(n));
  assert.equal(slotIsStored({}, 1), false);
});
