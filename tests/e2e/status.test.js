'use strict';
// Server-list queries answered by the relay: modern ping (local and upstream) and
// the legacy 0xFE ping.

const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { startRelay } = require('./lib/relay');
const { startServer, serverPort, mc, VERSION } = require('./lib/minecraft');

function ping(port) {
  return mc.ping({ host: '127.0.0.1', port, version: VERSION, closeTimeout: 10000 });
}

test('local mode: the status template is rendered and the ping answered', async () => {
  const relay = await startRelay('[logging]\nlevel = "debug"\n\n[network.relay]\nmode = "splice"\n\n[motd]\nping_mode = "zero_ms"\n');
  try {
    const status = await ping(relay.port);
    assert.strictEqual(status.version.protocol, 765);  // the client's own protocol
    assert.strictEqual(status.players.online, 0);
    assert.match(status.description.text, /clean minecraft relay/);
    assert.match(status.players.sample[0].name, /splice/);
    assert.match(status.players.sample[1].name, /0ms/);
    await relay.waitFor('[CONNECT/MOTD] connection closed');
  } finally {
    await relay.stop();
  }
});

test('upstream mode: the status comes from the upstream server', async () => {
  const server = await startServer();
  const relay = await startRelay(`[motd]\nmode = "upstream"\nupstream_addr = "127.0.0.1:${serverPort(server)}"\nping_mode = "passthrough"\n`);
  try {
    const status = await ping(relay.port);
    assert.match(JSON.stringify(status.description), /upstream motd/);
    assert.strictEqual(status.version.protocol, 765);
  } finally {
    await relay.stop();
    server.close();
  }
});

test('a legacy 0xFE ping gets the UTF-16 kick reply', async () => {
  const relay = await startRelay();
  try {
    const reply = await new Promise((resolve, reject) => {
      const socket = net.connect(relay.port, '127.0.0.1', () => socket.write(Buffer.from([0xfe, 0x01])));
      const chunks = [];
      socket.on('data', (d) => chunks.push(d));
      socket.on('end', () => resolve(Buffer.concat(chunks)));
      socket.on('error', reject);
      setTimeout(() => reject(new Error('no reply')), 10000).unref();
    });
    assert.strictEqual(reply[0], 0xff);
    const units = reply.readUInt16BE(1);
    assert.strictEqual(reply.length, 3 + units * 2);
    const text = Buffer.from(reply.subarray(3)).swap16().toString('utf16le');
    assert.ok(text.length > 0);
    assert.match(text, /clean minecraft relay|vardel-korvu/);
  } finally {
    await relay.stop();
  }
});
