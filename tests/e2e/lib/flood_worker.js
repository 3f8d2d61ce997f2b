'use strict';
// The attacking side of the flood test, in a worker thread of its own so that its
// thousands of sockets do not slow the event loop that times the real player.
// workerData: { port, limits, attackers, pinger }. Posts { type: 'started' } once
// the held connections are established and the ping flood runs, then { type: 'done',
// opened, left } when the relay has closed every connection (or the wait ran out).

const net = require('node:net');
const { parentPort, workerData } = require('node:worker_threads');
const frames = require('./frames');

// The attack. Every socket is kept until the relay closes it; `closed` resolves once
// the relay has closed them all.
class Flood {
  constructor(port) {
    this.port = port;
    this.sockets = new Set();
    this.opened = 0;
    this.connecting = 0;  // sockets whose connect has not completed yet
    this.timers = new Set();
  }

  open(localAddress, onConnect) {
    const socket = net.connect({ host: '127.0.0.1', port: this.port, localAddress });
    this.opened += 1;
    this.sockets.add(socket);
    this.connecting += 1;
    let settled = false;
    const settle = () => { if (!settled) { settled = true; this.connecting -= 1; } };
    socket.on('connect', () => { settle(); onConnect(socket); });
    socket.on('close', settle);
    socket.on('data', () => {});
    socket.on('error', () => {});
    socket.on('close', () => this.sockets.delete(socket));
    return socket;
  }

  silent(address, count) {
    for (let i = 0; i < count; i++) this.open(address, () => {});
  }

  // One byte of a frame that never completes, every 150 ms.
  drip(address, count) {
    for (let i = 0; i < count; i++) {
      this.open(address, (socket) => {
        const timer = setInterval(() => { if (!socket.destroyed) socket.write(Buffer.from([0x10])); }, 150);
        this.timers.add(timer);
        socket.on('close', () => { clearInterval(timer); this.timers.delete(timer); });
      });
    }
  }

  afterHandshake(address, count) {
    for (let i = 0; i < count; i++) {
      this.open(address, (socket) => socket.write(frames.handshake(765, 'flood.example', 25565, 2)));
    }
  }

  // Status requests and pings as fast as the relay answers, `concurrency` at a time.
  async pings(address, count, concurrency) {
    const request = Buffer.concat([frames.handshake(765, 'flood.example', 25565, 1), frames.frame(0x00),
      frames.frame(0x01, Buffer.alloc(8))]);
    let started = 0;
    const worker = async () => {
      while (started < count) {
        started += 1;
        await new Promise((resolve) => {
          const socket = this.open(address, (s) => s.write(request));
          socket.on('close', resolve);
          socket.setTimeout(10000, () => socket.destroy());
        });
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
  }

  async closedByRelay(ms) {
    const deadline = Date.now() + ms;
    while (this.sockets.size > 0 && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 100));
    return this.sockets.size;
  }

  stop() {
    for (const timer of this.timers) clearInterval(timer);
    for (const socket of this.sockets) socket.destroy();
  }
}

async function main() {
  const { port, limits, attackers, pinger, waitMs } = workerData;
  const flood = new Flood(port);
  for (const address of attackers) {
    flood.silent(address, limits ? 300 : 150);
    flood.drip(address, limits ? 100 : 50);
    flood.afterHandshake(address, limits ? 100 : 50);
  }
  // Under way once the held connections are all established (or refused), so that
  // the player does not merely queue behind them in the listen backlog.
  while (flood.connecting > 0) await new Promise((resolve) => setTimeout(resolve, 20));
  const pinging = flood.pings(pinger, limits ? 1500 : 500, 10);
  parentPort.postMessage({ type: 'started' });
  await pinging;
  const left = await flood.closedByRelay(waitMs);
  flood.stop();
  parentPort.postMessage({ type: 'done', opened: flood.opened, left });
}

main();
