'use strict';
// Starts the built relay binary in a temporary working directory with a given
// config.toml, learns its listening port from the start-up log, and stops it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BINARY = process.env.KORVU_BINARY || path.resolve(__dirname, '../../../build-test/src/vardel-korvu');

const stripAnsi = (text) => text.replace(/\x1b\[[0-9;]*[A-Za-z]/g, '');

// The environment without proxy variables, so control-API calls stay on loopback.
function cleanEnv() {
  const env = { ...process.env };
  for (const key of ['HTTP_PROXY', 'http_proxy', 'HTTPS_PROXY', 'https_proxy', 'ALL_PROXY', 'all_proxy']) {
    delete env[key];
  }
  env.ASAN_OPTIONS = 'detect_leaks=0';
  return env;
}

class Relay {
  constructor(dir, child) {
    this.dir = dir;
    this.child = child;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    child.stdout.on('data', (d) => { this.stdout += stripAnsi(d.toString()); });
    child.stderr.on('data', (d) => { this.stderr += d.toString(); });
  }

  // Resolves when the log contains `text` (a string or a RegExp), rejects after `ms`.
  waitFor(text, ms = 20000) {
    const found = () => (typeof text === 'string' ? this.stdout.includes(text) : text.test(this.stdout));
    return new Promise((resolve, reject) => {
      if (found()) return resolve();
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`timed out waiting for ${text}\n--- stdout ---\n${this.stdout}\n--- stderr ---\n${this.stderr}`));
      }, ms);
      const onData = () => { if (found()) { cleanup(); resolve(); } };
      const cleanup = () => { clearTimeout(timer); this.child.stdout.off('data', onData); };
      this.child.stdout.on('data', onData);
    });
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    let timer;
    const result = await Promise.race([
      this.exited,
      new Promise((resolve) => { timer = setTimeout(() => resolve(null), 15000); }),
    ]);
    clearTimeout(timer);
    if (result === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    return result;
  }
}

// Starts the relay with `configToml` (a listen address of 127.0.0.1:0 is prepended
// unless the text sets its own [network.socket] table) and waits until it listens.
async function startRelay(configToml = '') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvu-e2e-'));
  const socketTable = configToml.includes('[network.socket]') ? '' : '[network.socket]\nlisten_addr = "127.0.0.1:0"\n\n';
  fs.writeFileSync(path.join(dir, 'config.toml'), socketTable + configToml);
  const child = spawn(BINARY, [], { cwd: dir, env: cleanEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = new Relay(dir, child);
  await relay.waitFor(/bound listener to socket address listen_addr=[^ ]+:\d+/);
  const match = relay.stdout.match(/bound listener to socket address listen_addr=([^ ]+):(\d+)/);
  relay.port = Number(match[2]);
  // The address is logged when it is bound, just before listen(): wait until the
  // kernel shows the socket listening, without opening a connection to it.
  await waitUntilListening(relay.port);
  return relay;
}

function isListening(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length > 3 && cols[1].endsWith(`:${hex}`) && cols[3] === '0A') return true;
    }
  }
  return false;
}

async function waitUntilListening(port, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!isListening(port)) {
    if (Date.now() > deadline) throw new Error(`port ${port} never started listening`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

module.exports = { startRelay, stripAnsi };
