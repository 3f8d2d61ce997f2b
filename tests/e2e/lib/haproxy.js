'use strict';
// Debian's HAProxy (/usr/sbin/haproxy) in the foreground, for putting a load balancer
// in front of the relay in end-to-end tests.
//
// The frontends' listening sockets are made here, on loopback port 0, and handed to
// HAProxy as inherited descriptors (`bind fd@3`, `fd@4`, ...): the kernel picks the
// ports, so no port is guessed and none can be taken by someone else in between.
// HAProxy's runtime API (a stats socket in the temporary directory) tells when it
// runs and what its health checks think of each server.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const HAPROXY = '/usr/sbin/haproxy';

function listenOnLoopback() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ port: 0, host: '127.0.0.1', backlog: 511 }, () => resolve(server));
  });
}

async function poll(what, check, ms) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last.ok) return last.value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last.value)}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

class Haproxy {
  constructor(dir, child, ports, statsSocket) {
    this.dir = dir;
    this.child = child;
    this.ports = ports;
    this.statsSocket = statsSocket;
    this.output = '';
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stdout.on('data', (d) => { this.output += d; });
    child.stderr.on('data', (d) => { this.output += d; });
  }

  get port() { return this.ports[0]; }

  // One command of HAProxy's runtime API; resolves with its whole answer.
  command(line, ms = 5000) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(this.statsSocket);
      let answer = '';
      const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no answer to ${line}`)); }, ms);
      socket.on('connect', () => socket.write(`${line}\n`));
      socket.on('data', (d) => { answer += d; });
      socket.on('end', () => { clearTimeout(timer); resolve(answer); });
      socket.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
  }

  // The servers of `backend` as HAProxy's checks see them: { name: 'UP' | 'DOWN' | ... }.
  async serverStatus(backend) {
    const csv = await this.command('show stat');
    const lines = csv.split('\n');
    const header = lines[0].replace(/^# /, '').split(',');
    const col = (name) => header.indexOf(name);
    const states = {};
    for (const line of lines.slice(1)) {
      const cells = line.split(',');
      if (cells[col('pxname')] !== backend) continue;
      const name = cells[col('svname')];
      if (name === 'FRONTEND' || name === 'BACKEND') continue;
      states[name] = cells[col('status')];
    }
    return states;
  }

  // Waits until `backend`'s servers have the given statuses ({ relay1: 'UP', ... }).
  waitForServers(backend, expected, ms = 20000) {
    return poll(`${backend} servers ${JSON.stringify(expected)}\n--- haproxy ---\n${this.output}`, async () => {
      const states = await this.serverStatus(backend);
      const ok = Object.entries(expected).every(([name, status]) => states[name] === status);
      return { ok, value: states };
    }, ms);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    let timer;
    const result = await Promise.race([
      this.exited,
      new Promise((resolve) => { timer = setTimeout(() => resolve(null), 10000); }),
    ]);
    clearTimeout(timer);
    if (result === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Starts HAProxy with the configuration `makeConfig({ binds, statsSocket })` returns:
// `binds[i]` is the address to put on the i-th frontend's `bind` line (one listening
// loopback socket is made for each of `frontends`), `statsSocket` the path for a
// `stats socket ... level admin` line in the global section, which the configuration
// must have. Resolves once HAProxy runs and answers on that socket.
async function startHaproxy(makeConfig, { frontends = 1 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvu-haproxy-'));
  const listeners = [];
  const ports = [];
  let child;
  try {
    for (let i = 0; i < frontends; ++i) {
      listeners.push(await listenOnLoopback());
      ports.push(listeners[i].address().port);
    }
    const statsSocket = path.join(dir, 'admin.sock');
    const binds = listeners.map((_, i) => `fd@${3 + i}`);
    const configPath = path.join(dir, 'haproxy.cfg');
    fs.writeFileSync(configPath, makeConfig({ binds, statsSocket }));
    child = spawn(HAPROXY, ['-db', '-f', configPath], {
      cwd: dir,
      stdio: ['ignore', 'pipe', 'pipe', ...listeners.map((l) => l._handle)],
    });
  } finally {
    // HAProxy holds its own copies of the listening sockets now; this process must not
    // accept on them.
    for (const listener of listeners) listener.close();
  }
  const haproxy = new Haproxy(dir, child, ports, path.join(dir, 'admin.sock'));
  try {
    await poll('HAProxy to answer on its stats socket', async () => {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`haproxy exited (${child.exitCode ?? child.signalCode}):\n${haproxy.output}`);
      }
      try {
        return { ok: /Name: HAProxy/.test(await haproxy.command('show info', 1000)), value: 'answered' };
      } catch (e) {
        return { ok: false, value: e.message };
      }
    }, 15000);
  } catch (e) {
    await haproxy.stop();
    throw e;
  }
  return haproxy;
}

module.exports = { startHaproxy, HAPROXY };
