'use strict';
// A real client logs in through the relay to a real server and plays.

const test = require('node:test');
const assert = require('node:assert');
const { startRelay } = require('./lib/relay');
const { startServer, serverPort, connectClient, systemChat, once } = require('./lib/minecraft');
const { FakeControlApi } = require('./lib/control_api');

async function withServer(body) {
  const server = await startServer();
  try {
    return await body(server);
  } finally {
    server.close();
  }
}

function linkServerSide(server, client) {
  // The server-side connection of the player who logged in last.
  return new Promise((resolve) => server.once('playerJoin', (player) => { client.serverSide = player; resolve(); }));
}

for (const mode of ['async', 'io_uring', 'splice']) {
  test(`mock mode, ${mode} relay: a player logs in through the relay and chats both ways`, async () => {
    await withServer(async (server) => {
      const relay = await startRelay(`[network.relay]\nmode = "${mode}"\n\n[api]\nmock_target_addr = "127.0.0.1:${serverPort(server)}"\n`);
      try {
        const client = connectClient(relay.port, 'Steve');
        client.on('error', () => {});
        await Promise.all([linkServerSide(server, client), once(client, 'login')]);
        const serverSaw = once(client.serverSide, 'chat_message');
        client.chat('hello from the player');
        assert.strictEqual((await serverSaw).message, 'hello from the player');
        const playerSaw = once(client, 'systemChat');
        client.serverSide.write('system_chat', systemChat('hello from the server'));
        assert.match((await playerSaw).formattedMessage, /hello from the server/);
        client.end('bye');
        await relay.waitFor(/\[CONNECT\/LIFECYCLE\] connection closed .*target_addr=127\.0\.0\.1:\d+/);
        assert.match(relay.stdout, /API allowed player join target_addr=127\.0\.0\.1:\d+/);
        assert.match(relay.stdout, /connection\{connection_id=KRVU-1/);
      } finally {
        const exit = await relay.stop();
        assert.deepStrictEqual(exit, { code: 0, signal: null });
      }
    });
  });
}

test('a denied join shows the kick reason to the player', async () => {
  const relay = await startRelay('[api]\nmock_kick_reason = "The relay is \\"full\\" today"\n');
  try {
    const client = connectClient(relay.port, 'Alex');
    client.on('error', () => {});
    const packet = await once(client, 'disconnect');
    assert.deepStrictEqual(JSON.parse(packet.reason), { text: 'The relay is "full" today' });
    await relay.waitFor('[CONNECT/LOGIN] player join denied');
  } finally {
    await relay.stop();
  }
});

test('http mode: the control service decides the upstream and hears the close', async () => {
  const api = await new FakeControlApi().listen();
  await withServer(async (server) => {
    api.onOpen = () => ({ status: 200, body: { data: { host_addr: `127.0.0.1:${serverPort(server)}`, connect_id: 'conn-42' } } });
    const relay = await startRelay(`[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\nbearer_token = "secret"\ntraffic_interval_ms = 200\n`);
    try {
      const client = connectClient(relay.port, 'Steve');
      client.on('error', () => {});
      await Promise.all([linkServerSide(server, client), once(client, 'login')]);
      const serverSaw = once(client.serverSide, 'chat_message');
      client.chat('over http');
      assert.strictEqual((await serverSaw).message, 'over http');

      const open = api.requests.find((r) => r.path === '/api/v2/open');
      assert.strictEqual(open.headers.authorization, 'Bearer secret');
      assert.deepStrictEqual([...open.query.keys()],
        ['player_name', 'player_uuid', 'client_addr', 'client_host', 'entry_node_key', 'korvu_online', 'protocol_version']);
      assert.strictEqual(open.query.get('player_name'), 'Steve');
      assert.strictEqual(open.query.get('protocol_version'), '765');

      client.end('bye');
      const closed = await api.waitForRequest((r) => r.path === '/api/v2/closed');
      assert.strictEqual(closed.query.get('cid'), 'conn-42');
      assert.ok(Number(closed.query.get('send')) > 0);
      assert.ok(Number(closed.query.get('recv')) > 0);
    } finally {
      await relay.stop();
    }
  });
  await api.close();
});

test('http mode: traffic is reported while playing and a close order disconnects the player', async () => {
  const api = await new FakeControlApi().listen();
  let endIt = false;
  api.onTraffic = () => ({ status: 200, body: { data: { connections_to_end: endIt ? ['conn-7'] : [] } } });
  await withServer(async (server) => {
    api.onOpen = () => ({ status: 200, body: { data: { host_addr: `127.0.0.1:${serverPort(server)}`, connect_id: 'conn-7' } } });
    const relay = await startRelay(`[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\ntraffic_interval_ms = 200\n`);
    try {
      const client = connectClient(relay.port, 'Steve');
      client.on('error', () => {});
      await Promise.all([linkServerSide(server, client), once(client, 'login')]);

      // Two reports with growing totals while the player chats.
      const totals = (r) => JSON.parse(r.body)['conn-7'];
      const first = await api.waitForRequest((r) => r.path === '/api/v2/traffic');
      assert.strictEqual(first.headers['content-type'], 'application/json');
      const serverSaw = once(client.serverSide, 'chat_message');
      client.chat('more traffic');
      await serverSaw;
      const later = await api.waitForRequest((r) => r.path === '/api/v2/traffic' &&
        totals(r).send_bytes > totals(first).send_bytes);
      assert.ok(totals(later).recv_bytes >= totals(first).recv_bytes);

      // The service names the connection: the relay ends it.
      const ended = once(client, 'end');
      endIt = true;
      await ended;
      const closed = await api.waitForRequest((r) => r.path === '/api/v2/closed');
      assert.strictEqual(closed.query.get('cid'), 'conn-7');
      assert.ok(Number(closed.query.get('send')) > 0);
      assert.ok(Number(closed.query.get('recv')) > 0);
      await relay.waitFor('[CONNECT/LIFECYCLE] connection closed');
    } finally {
      await relay.stop();
    }
  });
  await api.close();
});
