// Pairs the real companion with the stand-in back end the way a user does:
// "Connect Steam" in the dashboard's top bar, the verification address opened
// (at the private world's recorder), the pairing approved. Used by the tests
// that drive the real program in real windows.
import { clickUntil, dashboardPoints } from './real-window.mjs';

// `wait(what, condition, timeout)` polls as waitFor does; `timeout` bounds
// the clicking. Answers the pairing record and the address the companion
// opened, once the back end has seen a request carrying the issued token.
export async function pairFromDashboard({ backend, dashboard, world, wait, companion = null, timeout = 30000,
  step = () => {} }) {
  // The page may still be starting: press "Connect Steam" until pairing
  // starts. Presses while a pairing runs are ignored by the page.
  const pairingStarted = () => backend.requests({ method: 'POST', path: '/companion/pair' }).length > 0;
  await clickUntil(dashboard, dashboardPoints.connectButton(dashboard), pairingStarted,
    { what: 'the pairing request', timeout, companion });
  step('pairing started');
  const [pairing] = backend.pairings();
  const url = await wait('the verification URL at the recorder', () => world.opened()[0], 30000);
  backend.approve({ pair_id: pairing.pairId });
  step('pairing approved');
  await wait('the storage load with the new token', () => backend.requests({ path: '/companion/storage' })
    .some((r) => r.authorization === `Bearer ${pairing.token}`), 30000);
  step('storage loaded with the new token');
  return { pairing, url };
}
