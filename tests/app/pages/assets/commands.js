// Runs one named step of native command calls when the test asks for it and
// reports what the calls answered. Only the dashboard takes part.
const bridge = window.__TARNWICK__;

async function call(command, args) {
  try {
    const value = await bridge.invoke(command, args);
    return { ok: true, value, keys: value && typeof value === 'object' ? Object.keys(value) : null };
  } catch (error) {
    return { ok: false, error, isString: typeof error === 'string' };
  }
}

const steps = {
  async errors() {
    return {
      wrongCase: await call('Voice_Status', {}),
      missingEnabled: await call('set_prime_overlay_enabled', {}),
      wrongEnabledType: await call('set_prime_overlay_enabled', { enabled: 'yes' }),
      numericShortcut: await call('voice_set_ptt_binding', { shortcut: 5 }),
      missingCredentials: await call('voice_connect', {}),
      missingActive: await call('voice_set_ptt', {}),
      missingSettings: await call('voice_set_settings', {}),
      settingsNotAnObject: await call('voice_set_settings', { settings: 'loud' }),
      // Nobody listens on port 1 of the loopback.
      connectNowhere: await call('voice_connect', {
        credentials: {
          username: 'VC-probe', enrollmentToken: 't', mumbleHost: '127.0.0.1', mumblePort: 1,
          falloffHost: '127.0.0.1', falloffPort: 7000, falloffApiKey: 'k',
        },
      }),
    };
  },
  async voice() {
    return {
      statusOff: await call('voice_status', {}),
      settings: await call('voice_settings', {}),
      storeSettings: await call('voice_set_settings', {
        settings: { inputDevice: null, outputDevice: 'Speakers', inputVolume: 5, outputVolume: -1, mode: 'shout', activationThreshold: 0.5 },
      }),
      settingsAfter: await call('voice_settings', {}),
      pttOn: await call('voice_set_ptt', { active: true }),
      statusPtt: await call('voice_status', {}),
      noBinding: await call('voice_set_ptt_binding', {}),
      nullBinding: await call('voice_set_ptt_binding', { shortcut: null }),
      badBinding: await call('voice_set_ptt_binding', { shortcut: 'ctrl+banana' }),
      disconnect: await call('voice_disconnect', {}),
    };
  },
  async devices() { return { answer: await call('voice_devices', {}) }; },
  // While the sound server does not answer: the listing is still pending when
  // a command on the main thread and one on the task pool answer.
  async devicesHung() {
    const started = performance.now();
    const since = () => Math.round(performance.now() - started);
    const pending = call('voice_devices', {}).then((answer) => ({ answer, ms: since() }));
    const settings = await call('voice_settings', {});
    const settingsMs = since();
    const status = await call('voice_status', {});
    const statusMs = since();
    const devices = await pending;
    return { devices: devices.answer, devicesMs: devices.ms, settings, settingsMs, status, statusMs };
  },
  async overlayOn() { return { answer: await call('set_prime_overlay_enabled', { enabled: true }) }; },
  async overlayOff() { return { answer: await call('set_prime_overlay_enabled', { enabled: false }) }; },
  async raise() { return { answer: await call('raise_dashboard', {}) }; },
  async watcherRoundTrips() { return { answer: await call('watcher_round_trips', {}) }; },
  async shutdown() { return { answer: await call('shutdown_companion', {}) }; },
};

if (bridge.label === 'main') {
  await bridge.listen('probe-step', async ({ payload }) => {
    const result = await steps[payload.step]();
    await bridge.invoke('report', { step: payload.step, result });
  });
  await bridge.invoke('report', { step: 'ready' });
}
