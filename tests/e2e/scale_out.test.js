'use strict';
// Scale-out: the shipped HAProxy configuration (deploy/haproxy/haproxy.cfg, with the
// test's addresses put in) in front of two relays. Players are spread over both and
// each relay sees every player's own address; when one relay drains, HAProxy's health
// check takes it out of rotation, new players go to the other, and the players still
// on the draining relay keep playing until they leave.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startRelay } = require('./lib/relay');
const { startHaproxy } = require('./lib/haproxy');
const { startServer, serverPort, connectClient, once } = require('./lib/minecraft');
const { FakeControlApi } = require('./lib/control_api');

const SHIPPED = path.resolve(__dirname, '../../deploy/haproxy/haproxy.cfg');
const BACKEND = 'relays';

// The shipped file with the frontend bound to the test's socket, the runtime API in
// the temporary directory, and one server line per relay (its player port, and its
// metrics port for the health check). Everything else is used as shipped.
function shippedConfig({ binds, statsSocket }, relays) {
  let text = fs.readFileSync(SHIPPED, 'utf8');
  const replace = (pattern, by) => {
    assert.match(text, pattern, `${SHIPPED} no longer has ${pattern}`);
    text = text.replace(pattern, by);
  };
  replace(/^([ \t]*stats socket )\S+/m, `$1${statsSocket}`);
  replace(/^([ \t]*bind )\S+/m, `$1${binds[0]}`);
  // The shipped example servers give way to the test's relays, in the same place.
  const lines = text.split('\n');
  const first = lines.findIndex((line) => /^[ \t]*server\s/.test(line));
  assert.notStrictEqual(first, -1, `${SHIPPED} has no server line`);
  const servers = relays.map((r) => `    server ${r.name} 127.0.0.1:${r.port} port ${r.metricsPort}`);
  return [...lines.slice(0, first), ...servers, ...lines.slice(first).filter((line) => !/^[ \t]*server\s/.test(line))].join('\n');
}

async function startInstance(name, api) {
  const relay = await startRelay(`[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.1/32"]\n\n` +
    `[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\nentry_node_key = "${name}"\ntraffic_interval_ms = 60000\n\n` +
    `[metrics]\nlisten_addr = "127.0.0.1:0"\n\n[shutdown]\ndrain_timeout_ms = 600000\n`);
  await relay.waitFor(/metrics listener started listen_addr=127\.0\.0\.1:\d+/);
  relay.name = name;
  relay.metricsPort = Number(relay.stdout.match(/metrics listener started listen_addr=127\.0\.0\.1:(\d+)/)[1]);
  return relay;
}

// Logs `addresses.length` players in through `port`, `batch` at a time, each from its
// own loopback source address; resolves with the clients, each knowing its address.
async function logIn(port, addresses, prefix, batch = 8) {
  const clients = [];
  for (let i = 0; i < addresses.length; i += batch) {
    const wave = addresses.slice(i, i + batch).map(async (address, j) => {
      const client = connectClient(port, `${prefix}${i + j}`, { localAddress: address });
      client.on('error', () => {});
      client.ended = false;
      client.on('end', () => { client.ended = true; });
      await once(client, 'login', 60000);
      client.addr = `${client.socket.localAddress}:${client.socket.localPort}`;
      assert.strictEqual(client.socket.localAddress, address);
      return client;
    });
    clients.push(...await Promise.all(wave));
  }
  return clients;
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

const loopback = (third, count) => Array.from({ length: count }, (_, i) => `127.0.${third}.${i + 1}`);

test('two relays behind the shipped HAProxy configuration: spread, real addresses, drain', { timeout: 180000 }, async () => {
  const chats = new Map();
  const server = await startServer((player) => {
    player.on('chat_message', (packet) => chats.set(player.username, packet.message));
  });
  const api = await new FakeControlApi().listen();
  let issued = 0;
  api.onOpen = () => ({ status: 200, body: { data: { host_addr: `127.0.0.1:${serverPort(server)}`, connect_id: `scale-${++issued}` } } });
  const relays = [];
  let haproxy;
  let clients = [];
  try {
    relays.push(await startInstance('relay1', api), await startInstance('relay2', api));
    haproxy = await startHaproxy((env) => shippedConfig(env, relays));
    await haproxy.waitForServers(BACKEND, { relay1: 'UP', relay2: 'UP' });

    // 40 players, each from an address of its own, spread over both relays.
    clients = await logIn(haproxy.port, loopback(2, 40), 'P');
    const opens = () => api.requests.filter((r) => r.path === '/api/v2/open');
    const openOf = (client) => opens().find((r) => r.query.get('player_name') === client.username);
    const relayOf = (client) => openOf(client).query.get('entry_node_key');
    assert.strictEqual(opens().length, clients.length);
    for (const client of clients) {
      assert.strictEqual(openOf(client).query.get('client_addr'), client.addr, `${client.username}'s own address`);
      const relay = relays.find((r) => r.name === relayOf(client));
      assert.ok(relay.stdout.includes(`peer_addr=${client.addr}`), `${relay.name} logs ${client.addr}`);
    }
    const counts = relays.map((r) => clients.filter((c) => relayOf(c) === r.name).length);
    assert.ok(Math.abs(counts[0] - counts[1]) <= 2, `leastconn spreads the players: ${counts}`);

    // relay1 drains: its health check fails, and it is taken out of rotation.
    const [draining] = relays;
    const drained = clients.filter((c) => relayOf(c) === 'relay1');
    draining.child.kill('SIGTERM');
    await draining.waitFor('draining connections before shutdown');
    await haproxy.waitForServers(BACKEND, { relay1: 'DOWN', relay2: 'UP' });

    // New players go to relay2 only, and relay2 sees their own addresses too.
    const late = await logIn(haproxy.port, loopback(3, 4), 'L', 4);
    clients.push(...late);
    for (const client of late) {
      assert.strictEqual(relayOf(client), 'relay2');
      assert.strictEqual(openOf(client).query.get('client_addr'), client.addr);
    }

    // Every player of the draining relay is still connected and still plays.
    for (const client of drained) client.chat(`still here ${client.username}`);
    const deadline = Date.now() + 20000;
    while (!drained.every((c) => chats.get(c.username) === `still here ${c.username}`)) {
      assert.ok(Date.now() < deadline, 'every player of the draining relay chats during the drain');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.deepStrictEqual(drained.filter((c) => c.ended).map((c) => c.username), []);
    assert.strictEqual(draining.stdout.includes('connection drain ended'), false);

    // They leave; the drain ends with them and relay1 exits. relay2's players stay.
    for (const client of drained) client.end('bye');
    assert.deepStrictEqual(await within(draining.exited, 20000, 'relay1 to exit'), { code: 0, signal: null });
    assert.match(draining.stdout, /connection drain ended reason=all_closed/);
    assert.deepStrictEqual(clients.filter((c) => !drained.includes(c) && c.ended).map((c) => c.username), []);
  } finally {
    // Ending a client twice leaves minecraft-protocol's close timer running.
    for (const client of clients) if (!client.ended) client.end('done');
    await haproxy?.stop();
    for (const relay of relays) await relay.stop();
    server.close();
  }
  await api.close();
});
