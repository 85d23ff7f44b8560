// The back end's origin is compiled into the front end at build time, like the
// native side's copy (CMake's TARNWICK_API_ORIGIN). The default is where the
// stand-in back end of tests/services listens (see CMakeLists.txt for the port).
export const DEFAULT_API_ORIGIN = 'http://127.0.0.1:27800';

export function apiOriginFrom(env) {
  const origin = env.TARNWICK_API_ORIGIN || DEFAULT_API_ORIGIN;
  const parsed = new URL(origin);
  if (parsed.origin !== origin) {
    throw new Error(`TARNWICK_API_ORIGIN must be a bare origin such as ${DEFAULT_API_ORIGIN}, got ${origin}`);
  }
  return origin;
}
