'use strict';
// Draining on shutdown ([shutdown] drain_timeout_ms): after SIGTERM the listener is
// closed, a connection already relaying keeps working, and the relay exits once it
// ends, when the period runs out, or at a second signal.

const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { startRelay } = require('./lib/relay');
const { handshake, loginStart, afterLoginFrames } = require('./lib/frames');

const SHUTDOWN_LINES = [
  'received shutdown signal, initiating graceful shutdown...',
  'flushing logs and compressing active log file...',
  'vardel-korvu shutdown complete',
];

// An upstream that takes the handshake and Login Start, then echoes, and ends its side
// when the player ends theirs.
async function echoUpstream() {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    afterLoginFrames(socket, (rest) => {
      if (rest.length) socket.write(rest);
      socket.pipe(socket);
    });
    socket.on('error', () => {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

// A relayed player connection whose round trips can be awaited.
async function player(port) {
  const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.write(Buffer.concat([handshake(765, 'play.example', 25565, 2), loginStart('Drain')]));
  let received = '';
  const waiters = [];
  socket.on('data', (d) => {
    received += d.toString();
    for (const w of waiters.splice(0)) w();
  });
  // Half-open: 'end' is the relay closing its side, 'close' both sides being done.
  socket.ended = new Promise((resolve) => socket.once('end', resolve));
  socket.gone = new Promise((resolve) => socket.once('close', resolve));
  socket.on('error', () => {});
  socket.roundTrip = async (text, ms = 10000) => {
    received = '';
    socket.write(text);
    const deadline = Date.now() + ms;
    while (received !== text) {
      if (Date.now() > deadline) throw new Error(`no echo of ${text}, got ${JSON.stringify(received)}`);
      await new Promise((resolve) => { waiters.push(resolve); setTimeout(resolve, 100); });
    }
  };
  return socket;
}

function refused(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(false); });
    socket.once('error', (err) => resolve(err.code === 'ECONNREFUSED'));
  });
}

function assertEndsInOrder(stdout, reason) {
  const lines = ['draining connections before shutdown', `connection drain ended reason=${reason}`, ...SHUTDOWN_LINES];
  let at = 0;
  for (const line of lines) {
    const pos = stdout.indexOf(line, at);
    assert.notStrictEqual(pos, -1, `missing or out of order: ${line}\n${stdout}`);
    at = pos;
  }
}

async function withDrainingRelay(drainMs, body) {
  const upstream = await echoUpstream();
  const relay = await startRelay(`[api]\nmock_target_addr = "127.0.0.1:${upstream.address().port}"\n\n[shutdown]\ndrain_timeout_ms = ${drainMs}\n`);
  try {
    const client = await player(relay.port);
    await client.roundTrip('before');
    relay.child.kill('SIGTERM');
    await relay.waitFor('draining connections before shutdown');
    await body(relay, client);
    client.destroy();
  } finally {
    await relay.stop();
    upstream.close();
  }
}

test('a relayed player keeps playing during the drain, and the relay exits when they leave', { timeout: 60000 }, () =>
  withDrainingRelay(600000, async (relay, client) => {
    await client.roundTrip('during the drain');
    assert.ok(await refused(relay.port), 'the listener is closed');
    assert.strictEqual(relay.stdout.includes('connection drain ended'), false);
    client.end();
    await client.gone;
    assert.deepStrictEqual(await relay.exited, { code: 0, signal: null });
    assertEndsInOrder(relay.stdout, 'all_closed');
  }));

test('a second signal ends the drain at once and cuts the connection', { timeout: 60000 }, () =>
  withDrainingRelay(600000, async (relay, client) => {
    relay.child.kill('SIGINT');
    assert.deepStrictEqual(await relay.exited, { code: 0, signal: null });
    await client.ended;
    assertEndsInOrder(relay.stdout, 'second_signal');
    assert.match(relay.stdout, /connection drain ended reason=second_signal connections=1/);
  }));

test('the drain ends when its period runs out', { timeout: 60000 }, () =>
  withDrainingRelay(200, async (relay, client) => {
    assert.deepStrictEqual(await relay.exited, { code: 0, signal: null });
    await client.ended;
    assertEndsInOrder(relay.stdout, 'timed_out');
  }));
