#!/usr/bin/env node
// Stand-in of the proximity ("falloff") service for tests and local runs.
// Never shipped.
//
// Line protocol over plain TCP, every line ending with a line feed:
//   client: HELLO2 <key> <alias>
//   service: CHALLENGE <challenge>
//   client: PROOF <hex HMAC-SHA256 of the challenge, keyed by the client's certificate fingerprint>
//   service: OK                       (anything else refuses, and the service closes)
//   service: UPDATE3 <alias> <gain> <pan>, ...
//   client: PING                      (when it heard nothing for a while)
//
// A proof is checked when the fingerprint of the alias is known (knob
// `fingerprints`); otherwise any proof is taken. With `players` (a function
// giving [{alias, x, y, heading}] in map units and degrees) the service sends
// every accepted client an update derived from the positions every
// `updateIntervalMs`: gain falls linearly to 0 at `range`, pan is the sine of
// the speaker's bearing relative to the listener's heading.
//
// Knobs (setKnobs, or {"knobs": {...}} on the control input), for
// connections that start afterwards:
//   holdChallengeMs  wait this long before the CHALLENGE (-1: never send it)
//   challenge        the challenge text (default: 16 random hex digits)
//   challengeLine    a raw line sent instead of "CHALLENGE <challenge>"
//   answer           the line sent for an accepted proof (default "OK")
//   closeAfterOk     close the connection right after the answer
//   stopReading      never read from the connection (its buffers fill up)
//   updates          lines sent right after the answer
//   trickleMs        after the answer, one byte of a line that never ends
//                    every this many milliseconds, and nothing else (0: none)
//   fingerprints     {alias: fingerprint} of the clients whose proofs are checked
//   key              the falloff key the service expects (null: any)
//
// Every event is logged: {at, conn, event, ...} with event one of connect,
// hello, proof, ping, line, close, sent.
//
// Run alone: node tests/services/falloff.mjs [--port 47810] [--host 127.0.0.1] [--key K] [--control]
// With --control it reads JSON lines on standard input ({"knobs": {...}},
// {"send": "line"} to every accepted client, {"raw": "text"} to every client
// as it stands, {"close": true} ends every connection) and prints every log
// event as a JSON line; its first line is {"event":"listening","port":N}, and
// {"event":"control"} follows each command once it is carried out.
import { createHmac, randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { pathToFileURL } from 'node:url';
import { listenOn } from './listen.mjs';

const defaultKnobs = () => ({
  holdChallengeMs: 0,
  challenge: null,
  challengeLine: null,
  answer: 'OK',
  closeAfterOk: false,
  stopReading: false,
  updates: [],
  trickleMs: 0,
  fingerprints: {},
  key: null,
});

export function falloffProof(fingerprint, challenge) {
  return createHmac('sha256', Buffer.from(fingerprint, 'utf8')).update(Buffer.from(challenge, 'utf8')).digest('hex');
}

// Gain and pan of `speaker` as `listener` hears it.
export function proximityBetween(listener, speaker, range) {
  const dx = speaker.x - listener.x;
  const dy = speaker.y - listener.y;
  const distance = Math.hypot(dx, dy);
  const gain = Math.max(0, Math.min(1, 1 - distance / range));
  // Map y grows downwards; a heading of 0 faces up, 90 faces right.
  const bearing = (Math.atan2(dx, -dy) * 180) / Math.PI;
  const relative = ((bearing - (listener.heading ?? 0)) * Math.PI) / 180;
  const pan = distance === 0 ? 0 : Math.max(-1, Math.min(1, Math.sin(relative)));
  return { gain, pan };
}

export function createFalloffService(options = {}) {
  let knobs = { ...defaultKnobs(), ...(options.knobs ?? {}) };
  if (options.key !== undefined) knobs.key = options.key;
  const players = options.players ?? null;
  const range = options.range ?? 0.05;
  const updateIntervalMs = options.updateIntervalMs ?? 250;
  const onEvent = options.onEvent ?? (() => {});
  let log = [];
  let nextConnection = 1;
  const connections = new Set();

  const record = (entry) => {
    const event = { at: Date.now(), ...entry };
    log.push(event);
    onEvent(event);
  };

  function sendLine(connection, line) {
    if (connection.socket.destroyed) return;
    connection.socket.write(`${line}\n`);
    record({ conn: connection.id, event: 'sent', line });
  }

  function accept(connection) {
    connection.accepted = true;
    sendLine(connection, connection.knobs.answer);
    if (connection.knobs.closeAfterOk) {
      connection.socket.end();
      return;
    }
    for (const line of connection.knobs.updates) sendLine(connection, line);
    if (connection.knobs.trickleMs > 0) {
      const trickle = setInterval(() => {
        if (!connection.socket.destroyed) connection.socket.write('U');
      }, connection.knobs.trickleMs);
      connection.timers.push(trickle);
    }
  }

  function handleLine(connection, raw) {
    const line = raw.replace(/\r$/, '');
    const [word, ...rest] = line.split(' ');
    if (connection.phase === 'hello') {
      if (word !== 'HELLO2' || rest.length < 2) {
        record({ conn: connection.id, event: 'line', line });
        connection.socket.end();
        return;
      }
      connection.key = rest[0];
      connection.alias = rest.slice(1).join(' ');
      record({ conn: connection.id, event: 'hello', key: connection.key, alias: connection.alias, line });
      if (connection.knobs.key !== null && connection.key !== connection.knobs.key) {
        connection.socket.end('DENIED\n');
        return;
      }
      connection.phase = 'proof';
      const send = () => {
        connection.challenge = connection.knobs.challenge ?? randomBytes(8).toString('hex');
        sendLine(connection, connection.knobs.challengeLine ?? `CHALLENGE ${connection.challenge}`);
      };
      const hold = connection.knobs.holdChallengeMs;
      if (hold < 0) return;
      if (hold > 0) connection.timers.push(setTimeout(send, hold));
      else send();
      return;
    }
    if (connection.phase === 'proof') {
      const proof = word === 'PROOF' ? rest.join(' ') : null;
      const fingerprint = connection.knobs.fingerprints[connection.alias];
      const valid = fingerprint === undefined ? null
        : proof === falloffProof(fingerprint, connection.challenge ?? '');
      record({ conn: connection.id, event: 'proof', proof, valid, line });
      if (proof === null || valid === false) {
        connection.socket.end('DENIED\n');
        return;
      }
      connection.phase = 'updates';
      accept(connection);
      return;
    }
    record({ conn: connection.id, event: line === 'PING' ? 'ping' : 'line', line });
  }

  const server = createServer((socket) => {
    const connection = {
      id: nextConnection++, socket, phase: 'hello', buffer: '', timers: [], knobs: { ...knobs }, accepted: false,
    };
    connections.add(connection);
    record({ conn: connection.id, event: 'connect' });
    socket.on('error', () => {});
    socket.on('close', () => {
      // Time-outs and intervals alike.
      connection.timers.forEach(clearTimeout);
      connections.delete(connection);
      record({ conn: connection.id, event: 'close' });
    });
    if (connection.knobs.stopReading) {
      socket.pause();
      return;
    }
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      connection.buffer += chunk;
      let feed;
      while ((feed = connection.buffer.indexOf('\n')) >= 0) {
        const line = connection.buffer.slice(0, feed);
        connection.buffer = connection.buffer.slice(feed + 1);
        handleLine(connection, line);
      }
    });
  });

  let ticker = null;
  if (players) {
    ticker = setInterval(() => {
      const all = players();
      for (const connection of connections) {
        if (!connection.accepted || connection.knobs.trickleMs > 0) continue;
        const listener = all.find((p) => p.alias === connection.alias);
        if (!listener) continue;
        const entries = all.filter((p) => p.alias !== connection.alias).map((speaker) => {
          const { gain, pan } = proximityBetween(listener, speaker, range);
          return `${speaker.alias} ${gain.toFixed(3)} ${pan.toFixed(3)}`;
        });
        sendLine(connection, `UPDATE3 ${entries.join(', ')}`.trimEnd());
      }
    }, updateIntervalMs);
  }

  return {
    server,
    listen: (port = 0, host = '127.0.0.1') => listenOn(server, port, host),
    get port() { return server.address()?.port; },
    setKnobs(changes) { knobs = { ...knobs, ...changes }; },
    resetKnobs() { knobs = defaultKnobs(); },
    // A line to every client whose proof was accepted.
    send(line) {
      for (const connection of connections) if (connection.accepted) sendLine(connection, line);
    },
    // Bytes to every client, whatever its phase.
    sendRaw(text) {
      for (const connection of connections) if (!connection.socket.destroyed) connection.socket.write(text);
    },
    closeConnections() {
      for (const connection of connections) connection.socket.destroy();
    },
    log: (filter = {}) => log.filter((e) => Object.entries(filter).every(([k, v]) => e[k] === v)),
    clearLog: () => { log = []; },
    connections: () => [...connections].map(({ id, alias, phase, accepted }) => ({ id, alias, phase, accepted })),
    close() {
      if (ticker) clearInterval(ticker);
      for (const connection of connections) connection.socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function parseArgs(argv) {
  const options = { port: 47810, host: '127.0.0.1', key: undefined, control: false };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    if (name === '--control') {
      options.control = true;
      continue;
    }
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`option ${name} needs a value`);
    i += 1;
    if (name === '--port') options.port = Number(value);
    else if (name === '--host') options.host = value;
    else if (name === '--key') options.key = value;
    else throw new Error(`unknown option ${name}`);
  }
  return options;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const options = parseArgs(process.argv.slice(2));
  const print = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);
  const service = createFalloffService({ key: options.key, onEvent: options.control ? print : () => {} });
  const port = await service.listen(options.port, options.host);
  if (options.control) {
    print({ event: 'listening', port });
    createInterface({ input: process.stdin }).on('line', (text) => {
      const command = JSON.parse(text);
      if (command.knobs) service.setKnobs(command.knobs);
      if (command.send !== undefined) service.send(command.send);
      if (command.raw !== undefined) service.sendRaw(command.raw);
      if (command.close) service.closeConnections();
      // Done, in order: a test waits for this before its client connects.
      print({ event: 'control' });
    }).on('close', () => service.close().then(() => process.exit(0)));
  } else {
    console.log(`stand-in proximity service listening on ${options.host}:${port}`);
  }
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
