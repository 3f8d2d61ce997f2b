'use strict';
// Bulk integrity: 64 MiB each way through the relay, checked with SHA-256.

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const net = require('node:net');
const { startRelay } = require('./lib/relay');
const { handshake, loginStart, afterLoginFrames } = require('./lib/frames');

const SIZE = Number(process.env.KORVU_BULK_MIB || 64) * 1024 * 1024;
const CHUNK = 1024 * 1024;

// Writes SIZE pseudo-random bytes in chunks, honouring back-pressure, then half-closes.
async function sendBulk(socket, seed) {
  const hash = crypto.createHash('sha256');
  let block = crypto.createHash('sha512').update(seed).digest();
  for (let sent = 0; sent < SIZE; sent += CHUNK) {
    const chunk = Buffer.alloc(CHUNK);
    for (let i = 0; i < CHUNK; i += block.length) {
      block = crypto.createHash('sha512').update(block).digest();
      block.copy(chunk, i);
    }
    hash.update(chunk);
    if (!socket.write(chunk)) await new Promise((resolve) => socket.once('drain', resolve));
  }
  socket.end();
  return hash.digest('hex');
}

// Hashes `first` and then everything `socket` delivers until end of stream.
function receiveAll(socket, first = Buffer.alloc(0)) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let total = first.length;
    hash.update(first);
    socket.on('data', (d) => { hash.update(d); total += d.length; });
    socket.on('end', () => resolve({ digest: hash.digest('hex'), total }));
    socket.on('error', reject);
  });
}

async function bulkThrough(mode) {
  let upstreamResult;
  // Half-open on both ends: one direction finishing must not cut the other short.
  const upstream = net.createServer({ allowHalfOpen: true }, (socket) => {
    afterLoginFrames(socket, (rest) => {
      socket.pause();
      upstreamResult = Promise.all([receiveAll(socket, rest), sendBulk(socket, 'download')]);
      socket.resume();
    });
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  const relay = await startRelay(`[network.relay]\nmode = "${mode}"\n\n[api]\nmock_target_addr = "127.0.0.1:${upstream.address().port}"\n`);
  try {
    const client = net.connect({ port: relay.port, host: '127.0.0.1', allowHalfOpen: true });
    await new Promise((resolve) => client.once('connect', resolve));
    client.write(Buffer.concat([handshake(765, 'play.example', 25565, 2), loginStart('Bulk')]));
    const [received, sentDigest] = await Promise.all([receiveAll(client), sendBulk(client, 'upload')]);
    const [upstreamReceived, upstreamSent] = await upstreamResult;
    assert.strictEqual(upstreamReceived.total, SIZE);
    assert.strictEqual(upstreamReceived.digest, sentDigest);
    assert.strictEqual(received.total, SIZE);
    assert.strictEqual(received.digest, upstreamSent);
    await relay.waitFor(new RegExp(`connection closed .*upload_bytes=${SIZE} download_bytes=${SIZE}`));
  } finally {
    await relay.stop();
    upstream.close();
  }
}

for (const mode of ['async', 'io_uring', 'splice']) {
  test(`64 MiB each way arrive intact through the ${mode} relay`, { timeout: Number(process.env.KORVU_BULK_TIMEOUT_MS || 300000) }, () => bulkThrough(mode));
}
