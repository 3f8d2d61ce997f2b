'use strict';
// A flood against the relay from several loopback addresses: connections that never
// send, that drip a byte at a time, that stop after their handshake, and a ping flood.
// With limits, a real player still gets its status and logs in within a second while
// it lasts; with or without them, the deadlines free every slow connection, the
// relay's memory stays bounded, and afterwards its descriptors, open connections and
// online count are back at their baseline.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { startRelay } = require('./lib/relay');
const { startServer, serverPort, connectClient, once, mc, VERSION } = require('./lib/minecraft');

const TIMEOUT_MS = 1000;  // the relay's first_packet_timeout_ms under flood
const ATTACKERS = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6', '127.0.0.7'];
const RSS_CAP_MIB = 768;  // an ASan build's resident memory under the whole flood

const relayRssMiB = (pid) => {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
    return Number(line.split(/\s+/)[1]) / 1024;
  } catch {
    return 0;  // gone
  }
};
const relayFds = (pid) => fs.readdirSync(`/proc/${pid}/fd`).length;

async function waitUntil(what, check, ms) {
  const deadline = Date.now() + ms;
  let last;
  while (!(last = await check()).ok) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last.value)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return last.value;
}

async function openConnections(metricsUrl) {
  const text = await (await fetch(`${metricsUrl}/metrics`, { signal: AbortSignal.timeout(5000) })).text();
  let open = 0;
  for (const line of text.split('\n')) {
    if (line.startsWith('vardel_korvu_connections_open{')) open += Number(line.split(' ').pop());
  }
  return open;
}

// How long a real player waits for its status, then for its login.
async function playerTimes(port, name) {
  let started = Date.now();
  const status = await mc.ping({ host: '127.0.0.1', port, version: VERSION, closeTimeout: 5000 });
  const statusMs = Date.now() - started;
  assert.ok(status.version, 'a status answer');
  started = Date.now();
  const client = connectClient(port, name);
  await once(client, 'login', 5000);
  const loginMs = Date.now() - started;
  client.end();
  await once(client, 'end', 5000);
  return { statusMs, loginMs };
}

async function floodRun(t, { limits }) {
  const server = await startServer();
  const limitsTable = limits
    ? '[network.limits]\nmax_connections = 4000\nmax_connections_per_ip = 64\n'
      + 'new_connections_per_ip_per_sec = 400\nnew_connections_per_ip_burst = 400\nmax_pending_connections = 1000\n\n'
    : '';
  const relay = await startRelay(
    `[network.socket]\nlisten_addr = "127.0.0.1:0"\nfirst_packet_timeout_ms = ${TIMEOUT_MS}\n\n${limitsTable}`
    + `[api]\nmode = "mock"\nmock_target_addr = "127.0.0.1:${serverPort(server)}"\n\n`
    + '[logging]\nlevel = "info,korvu::transport::finalize=error"\n\n[metrics]\nlisten_addr = "127.0.0.1:0"\n');
  let worker;
  let sampler;
  try {
    await relay.waitFor(/metrics listener started listen_addr=127\.0\.0\.1:\d+/);
    const metricsUrl = `http://127.0.0.1:${relay.stdout.match(/metrics listener started listen_addr=127\.0\.0\.1:(\d+)/)[1]}`;
    const pid = relay.child.pid;
    const quiet = await playerTimes(relay.port, 'Quiet');
    const baselineFds = relayFds(pid);
    let peakRss = relayRssMiB(pid);
    sampler = setInterval(() => { peakRss = Math.max(peakRss, relayRssMiB(pid)); }, 50);

    // Held connections from every attacker address, and a ping flood beside them.
    worker = new Worker(path.join(__dirname, 'lib', 'flood_worker.js'), {
      workerData: { port: relay.port, limits, attackers: ATTACKERS, pinger: '127.0.0.8', waitMs: 6 * TIMEOUT_MS + 10000 },
    });
    const messages = [];
    const message = (type) => new Promise((resolve, reject) => {
      const found = messages.find((m) => m.type === type);
      if (found) return resolve(found);
      const onMessage = (m) => { if (m.type === type) { worker.off('message', onMessage); resolve(m); } };
      worker.on('message', onMessage);
      worker.once('error', reject);
    });
    worker.on('message', (m) => messages.push(m));
    const done = message('done');
    await message('started');

    if (limits) {
      // While the flood holds its connections and pings, a player from a clean address
      // is served within a second of what it takes on a quiet relay (measured above,
      // on this machine as it is now).
      const during = await playerTimes(relay.port, 'Steady');
      t.diagnostic(`status ${during.statusMs} ms, login ${during.loginMs} ms during the flood; `
        + `${quiet.statusMs} and ${quiet.loginMs} ms before it`);
      assert.ok(during.statusMs - quiet.statusMs < 1000, `status took ${during.statusMs} ms`);
      assert.ok(during.loginMs - quiet.loginMs < 1000, `login took ${during.loginMs} ms`);
    }

    // Every slow connection is freed by a deadline (or was refused at once).
    const { opened, left } = await done;
    clearInterval(sampler);
    t.diagnostic(`${opened} flood connections, peak relay RSS ${peakRss.toFixed(1)} MiB`);
    assert.strictEqual(left, 0, 'flood connections the relay never closed');
    assert.ok(peakRss < RSS_CAP_MIB, `peak RSS ${peakRss} MiB`);

    // Back at the baseline: descriptors, open connections, the online count.
    await waitUntil('descriptors back at the baseline', async () => {
      const fds = relayFds(pid);
      return { ok: fds <= baselineFds, value: { fds, baselineFds } };
    }, 10000);
    await waitUntil('no open connection', async () => {
      const open = await openConnections(metricsUrl);
      return { ok: open === 0, value: open };
    }, 10000);
    const after = await mc.ping({ host: '127.0.0.1', port: relay.port, version: VERSION, closeTimeout: 5000 });
    assert.strictEqual(after.players.online, 0);
    if (limits) {
      const text = await (await fetch(`${metricsUrl}/metrics`)).text();
      const refused = text.split('\n').filter((l) => l.startsWith('vardel_korvu_limit_rejections_total{'))
        .reduce((sum, l) => sum + Number(l.split(' ').pop()), 0);
      t.diagnostic(`${refused} connections refused by the limits`);
      assert.ok(refused > 0, 'the limits refused part of the flood');
    }
  } finally {
    clearInterval(sampler);
    if (worker) await worker.terminate();
    await relay.stop();
    server.close();
  }
}

test('under a flood with limits, players are served and everything is freed', async (t) => {
  await floodRun(t, { limits: true });
});

test('without limits, the deadlines alone free every slow connection', async (t) => {
  await floodRun(t, { limits: false });
});
