// The two broadcast channels between the windows. Every window opens both when
// its script loads; a window does not receive its own messages.
export const MAP_SETTINGS_CHANNEL = 'tarnwick-map-settings-v1';
export const PRIME_SETTINGS_CHANNEL = 'tarnwick-prime-settings-v1';

export const channels = {};

export function openChannels() {
  channels.mapSettings ??= new BroadcastChannel(MAP_SETTINGS_CHANNEL);
  channels.primeSettings ??= new BroadcastChannel(PRIME_SETTINGS_CHANNEL);
  return channels;
}
