'use strict';
// The relay in http mode against the reference control service of
// examples/control-service, with a real client and server. The exchanges pass
// through the checking fake, so the service's answers are held to the contract too.

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRelay } = require('./lib/relay');
const { startServer, serverPort, systemChat, once, mc, VERSION } = require('./lib/minecraft');
const { FakeControlApi } = require('./lib/control_api');
const frames = require('./lib/frames');

const SERVICE = path.resolve(__dirname, '../../examples/control-service/server.mjs');

// Starts the service with `settings`; its JSON-line events are collected in `events`.
async function startService(settings) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvu-control-'));
  const file = path.join(dir, 'settings.json');
  fs.writeFileSync(file, JSON.stringify(settings));
  const child = spawn(process.execPath, [SERVICE, file], { stdio: ['ignore', 'pipe', 'pipe'] });
  const service = { child, events: [], stderr: '', waiters: [] };
  let pending = '';
  child.stderr.on('data', (d) => { service.stderr += d; });
  child.stdout.on('data', (d) => {
    const lines = (pending + d).split('\n');
    pending = lines.pop();
    for (const line of lines) service.events.push(JSON.parse(line));
    service.waiters = service.waiters.filter((w) => !w());
  });
  service.exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  // Resolves with the first event matching `predicate`, rejects after `ms`.
  service.waitFor = (predicate, ms = 20000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`control service: event not seen; stderr: ${service.stderr}`)), ms);
    const check = () => {
      const found = service.events.find(predicate);
      if (found) { clearTimeout(timer); resolve(found); }
      return Boolean(found);
    };
    if (!check()) service.waiters.push(check);
  });
  service.stop = async () => {
    child.kill('SIGTERM');
    const code = await service.exited;
    fs.rmSync(dir, { recursive: true, force: true });
    return code;
  };
  const listening = await service.waitFor((e) => e.event === 'listening');
  service.url = `http://${listening.addr}`;
  return service;
}

function connect(port, username) {
  const client = mc.createClient({ host: '127.0.0.1', port, username, auth: 'offline', version: VERSION, fakeHost: 'play.example.net' });
  client.on('error', () => {});
  return client;
}

test('reference control service: allow-list, routing, kick, close order and closed totals', async () => {
  const server = await startServer();
  const service = await startService({
    listen: '127.0.0.1:0',
    allow: ['Alice'],
    routes: { 'play.example.net': `127.0.0.1:${serverPort(server)}` },
    default_route: '127.0.0.1:1',
    kick_reason: 'You are not on the list',
  });
  const api = await new FakeControlApi().listen();
  api.forwardTo(service.url);
  const relay = await startRelay(`[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\ntraffic_interval_ms = 200\n`);
  try {
    // Alice is on the list and routed by the handshake's address to the server.
    const alice = connect(relay.port, 'Alice');
    const [aliceOnServer] = await Promise.all([once(server, 'playerJoin'), once(alice, 'login')]);
    const serverSaw = once(aliceOnServer, 'chat_message');
    alice.chat('hello upstream');
    assert.strictEqual((await serverSaw).message, 'hello upstream');
    const aliceSaw = once(alice, 'systemChat');
    aliceOnServer.write('system_chat', systemChat('hello Alice'));
    await aliceSaw;

    // Bob is not: he sees the configured reason.
    const bob = connect(relay.port, 'Bob');
    const kick = await once(bob, 'disconnect');
    assert.deepStrictEqual(JSON.parse(kick.reason), { text: 'You are not on the list' });

    // The service lists Alice as connected, with her route.
    await service.waitFor((e) => e.event === 'join_allowed' && e.player === 'Alice');
    const players = await (await fetch(`${service.url}/admin/players`)).json();
    assert.deepStrictEqual(players.players.map((p) => [p.player, p.host, p.upstream]),
      [['Alice', 'play.example.net', `127.0.0.1:${serverPort(server)}`]]);

    // An order for someone who is not connected is refused; Alice's ends her connection.
    assert.strictEqual((await fetch(`${service.url}/admin/close/Bob`, { method: 'POST' })).status, 404);
    const ended = once(alice, 'end');
    assert.strictEqual((await fetch(`${service.url}/admin/close/Alice`, { method: 'POST' })).status, 202);
    await ended;

    // The closed report carries what Alice sent after her handshake and Login Start
    // (the relay reads those itself) and everything she received.
    const closed = await service.waitFor((e) => e.event === 'closed' && e.player === 'Alice');
    const preamble = frames.handshake(765, 'play.example.net', relay.port, 2).length + frames.loginStart('Alice').length;
    assert.deepStrictEqual([closed.send_bytes, closed.recv_bytes],
      [alice.socket.bytesWritten - preamble, alice.socket.bytesRead]);
    const after = await (await fetch(`${service.url}/admin/players`)).json();
    assert.deepStrictEqual(after.players, []);
  } finally {
    await relay.stop();
    const code = await service.stop();
    server.close();
    await api.close();
    assert.strictEqual(code, 0);
  }
});

test('reference control service: routing keys, unknown addresses and the bearer token', async () => {
  const service = await startService({
    listen: '127.0.0.1:0',
    allow: ['alice'],
    routes: { 'Play.Example.NET': '127.0.0.1:25566' },
    unknown_host_reason: 'No server here',
    bearer_token: 's3cret',
  });
  try {
    const open = (host, authorization = 'Bearer s3cret') => {
      const query = new URLSearchParams({ player_name: 'ALICE', player_uuid: '', client_addr: '', client_host: host,
        entry_node_key: 'default', korvu_online: '0', protocol_version: '765' });
      return fetch(`${service.url}/v2/open?${query}`, { headers: { accept: '*/*', authorization } });
    };
    const cases = [
      // A mod loader's suffix, a trailing dot and the letter case do not change the route.
      ['play.example.net\0FML3\0', undefined, 200, { host_addr: '127.0.0.1:25566' }],
      ['PLAY.example.net.', undefined, 200, { host_addr: '127.0.0.1:25566' }],
      ['other.example.net', undefined, 403, { kick_reason: 'No server here' }],
      ['play.example.net', 'Bearer wrong', 401, { kick_reason: 'The relay is not authorised' }],
    ];
    for (const [host, authorization, status, data] of cases) {
      const answer = await open(host, authorization);
      const body = await answer.json();
      assert.strictEqual(answer.status, status, host);
      assert.deepStrictEqual({ ...body.data, connect_id: undefined }, { ...data, connect_id: undefined }, host);
    }
    const unauthorised = await fetch(`${service.url}/v2/closed?cid=x&send=1&recv=2`);
    assert.strictEqual(unauthorised.status, 401);
  } finally {
    assert.strictEqual(await service.stop(), 0);
  }
});
