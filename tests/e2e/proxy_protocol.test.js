'use strict';
// The PROXY protocol end to end: Debian's HAProxy in front of the relay, writing a
// version 2 or version 1 header; the relay takes each player's own address from it
// (log span, control API), writes its own header to the game server, and refuses
// headers from peers it does not trust as well as trusted peers without one.

const test = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { startRelay } = require('./lib/relay');
const { startHaproxy } = require('./lib/haproxy');
const { startServer, serverPort, connectClient, fromAddress, once, mc, VERSION } = require('./lib/minecraft');
const { FakeControlApi } = require('./lib/control_api');
const { handshake, frame } = require('./lib/frames');
const { proxyV1, proxyV2, proxyV2Local, headerTakingUpstream } = require('./lib/proxy_header');

// HAProxy with one frontend that passes every connection to the relay at `relayPort`,
// writing the header `sendProxy` ("send-proxy-v2" or "send-proxy").
function haproxyInFront(relayPort, sendProxy) {
  return startHaproxy(({ binds, statsSocket }) => `
global
    stats socket ${statsSocket} level admin

defaults
    mode tcp
    timeout connect 5s
    timeout client 30s
    timeout server 30s

frontend players
    bind ${binds[0]}
    default_backend relay

backend relay
    server relay 127.0.0.1:${relayPort} ${sendProxy}
`);
}

const HEADERS = [
  { version: 'v2', sendProxy: 'send-proxy-v2', player: '127.0.0.2', expected: proxyV2 },
  { version: 'v1', sendProxy: 'send-proxy', player: '127.0.0.3', expected: proxyV1 },
];

for (const { version, sendProxy, player, expected } of HEADERS) {
  test(`HAProxy ${sendProxy} in front, ${version} to the upstream: the player's own address all the way`, async () => {
    const server = await startServer();
    const upstream = await headerTakingUpstream(serverPort(server));
    const api = await new FakeControlApi().listen();
    api.onOpen = () => ({ status: 200, body: { data: { host_addr: `127.0.0.1:${upstream.address().port}`, connect_id: `pp-${version}` } } });
    const relay = await startRelay(`[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.1/32"]\nsend_to_upstream = "${version}"\n\n` +
      `[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\n`);
    let haproxy;
    try {
      haproxy = await haproxyInFront(relay.port, sendProxy);
      const client = connectClient(haproxy.port, 'Steve', { localAddress: player });
      client.on('error', () => {});
      await once(client, 'login');
      const source = { address: player, port: client.socket.localPort };
      assert.strictEqual(client.socket.localAddress, player);

      const open = api.requests.find((r) => r.path === '/api/v2/open');
      assert.strictEqual(open.query.get('client_addr'), `${player}:${source.port}`);
      assert.ok(relay.stdout.includes(`peer_addr=${player}:${source.port}`), relay.stdout);

      // The relay's own header: the player's address, and the address the player
      // connected to (HAProxy's frontend).
      const header = await upstream.header(1);
      assert.deepStrictEqual(header, expected(source, { address: '127.0.0.1', port: haproxy.port }));
      client.end('bye');
      await relay.waitFor('[CONNECT/LIFECYCLE] connection closed');
    } finally {
      await haproxy?.stop();
      await relay.stop();
      upstream.stop();
      server.close();
    }
    await api.close();
  });
}

test('a status request through HAProxy is answered by the relay itself', async () => {
  const relay = await startRelay('[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.1/32"]\n\n[logging]\nlevel = "debug"\n');
  let haproxy;
  try {
    haproxy = await haproxyInFront(relay.port, 'send-proxy-v2');
    const status = await mc.ping({ host: '127.0.0.1', port: haproxy.port, version: VERSION, closeTimeout: 10000,
      connect: fromAddress('127.0.0.4', haproxy.port) });
    assert.match(status.description.text, /clean minecraft relay/);
    assert.strictEqual(status.version.protocol, 765);
    await relay.waitFor(/peer_addr=127\.0\.0\.4:\d+/);
  } finally {
    await haproxy?.stop();
    await relay.stop();
  }
});

test('an upstream status session gets a PROXY header with the player\'s address', async () => {
  const server = await startServer();
  const upstream = await headerTakingUpstream(serverPort(server));
  const relay = await startRelay('[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.1/32"]\nsend_to_upstream = "v2"\n\n' +
    `[motd]\nmode = "upstream"\nupstream_addr = "127.0.0.1:${upstream.address().port}"\nping_mode = "passthrough"\n`);
  let haproxy;
  try {
    haproxy = await haproxyInFront(relay.port, 'send-proxy-v2');
    let socket;
    const connect = (client) => { fromAddress('127.0.0.6', haproxy.port)(client); socket = client.socket; };
    const status = await mc.ping({ host: '127.0.0.1', port: haproxy.port, version: VERSION, closeTimeout: 10000, connect });
    assert.match(JSON.stringify(status.description), /upstream motd/);
    const source = { address: '127.0.0.6', port: socket.localPort };
    assert.deepStrictEqual(await upstream.header(1), proxyV2(source, { address: '127.0.0.1', port: haproxy.port }));
  } finally {
    await haproxy?.stop();
    await relay.stop();
    upstream.stop();
    server.close();
  }
});

// Sends `bytes` from `localAddress` and collects what comes back until the relay
// closes the connection or, with `firstReply`, until its first bytes (bounded).
function exchange(port, localAddress, bytes, { firstReply = false, ms = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port, localAddress }, () => socket.write(bytes));
    const chunks = [];
    const timer = setTimeout(() => { socket.destroy(); reject(new Error('the relay kept the connection open')); }, ms);
    const done = () => { clearTimeout(timer); socket.destroy(); resolve(Buffer.concat(chunks)); };
    socket.on('data', (d) => { chunks.push(d); if (firstReply) done(); });
    socket.on('error', () => {});  // a reset is a close too
    socket.on('close', done);
  });
}

const STATUS_REQUEST = Buffer.concat([handshake(765, 'play.example', 25565, 1), frame(0)]);

test('PROXY headers are taken from trusted peers only, and trusted peers must send one', async (t) => {
  // Only 127.0.0.9 is trusted: from 127.0.0.1 a header is a malformed first frame.
  await t.test('a header from an untrusted peer', async () => {
    const relay = await startRelay('[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.9/32"]\n');
    try {
      const header = proxyV2({ address: '203.0.113.7', port: 40000 }, { address: '127.0.0.1', port: relay.port });
      const reply = await exchange(relay.port, '127.0.0.1', Buffer.concat([header, STATUS_REQUEST]));
      assert.strictEqual(reply.length, 0, `no status answer, got ${reply.toString('hex')}`);
      await relay.waitFor(/connection failed/);
      assert.doesNotMatch(relay.stdout, /203\.0\.113\.7/);
    } finally {
      await relay.stop();
    }
  });

  // 127.0.0.1 is trusted: a plain handshake from it is refused without a reply.
  await t.test('a trusted peer without a header', async () => {
    const relay = await startRelay('[network.proxy_protocol]\ntrusted_proxies = ["127.0.0.1/32"]\n');
    try {
      const reply = await exchange(relay.port, '127.0.0.1', STATUS_REQUEST);
      assert.strictEqual(reply.length, 0, `no status answer, got ${reply.toString('hex')}`);
      await relay.waitFor(/connection failed/);
      // A LOCAL header (a balancer's own connection) keeps the socket's address.
      const local = await exchange(relay.port, '127.0.0.1', Buffer.concat([proxyV2Local(), STATUS_REQUEST]), { firstReply: true });
      assert.match(local.toString(), /clean minecraft relay/);
      // A peer outside the list is served as before.
      const status = await mc.ping({ host: '127.0.0.1', port: relay.port, version: VERSION, closeTimeout: 10000,
        connect: fromAddress('127.0.0.5', relay.port) });
      assert.match(status.description.text, /clean minecraft relay/);
    } finally {
      await relay.stop();
    }
  });
});
