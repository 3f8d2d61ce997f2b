'use strict';
// The identification probe and the connection handler's framing, against the real binary.

const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { startRelay } = require('./lib/relay');

// Sends `bytes` and collects everything until the relay closes its side.
function exchange(port, bytes, ms = 10000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('no end of stream')); }, ms);
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => { clearTimeout(timer); socket.end(); resolve(Buffer.concat(chunks)); });
    socket.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

test('the probe frame is answered with the program name, then end of stream', async () => {
  const relay = await startRelay('[logging]\nlevel = "debug"\n');
  try {
    const answer = await exchange(relay.port, Buffer.from([0x06, 0xab, 0xd3, 0xb6, 0xa5, 0x0b, 0x00]));
    assert.strictEqual(answer.toString('latin1'), 'vardel-korvu');
    await relay.waitFor('[CONNECT] connection closed');
  } finally {
    const exit = await relay.stop();
    assert.deepStrictEqual(exit, { code: 0, signal: null });
  }
});
