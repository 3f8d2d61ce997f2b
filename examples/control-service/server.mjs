#!/usr/bin/env node
// A small control service for vardel-korvu in http mode (docs/control-api.yaml),
// Node.js standard library only:
//
//   - admits the players on its allow-list and kicks everyone else;
//   - routes each player by the server address of the handshake to an upstream;
//   - keeps the traffic totals of every connection in memory;
//   - ends a player's connection on an operator's order, through the next traffic
//     answer.
//
// Usage: node server.mjs SETTINGS.json   (see README.md beside this file)
//
// Events are written to standard output as JSON lines.

import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';

const MAX_BODY = 64 * 1024;
const KEEP_CLOSED = 100;

function fail(message) {
  process.stderr.write(`error: ${message}\n`);
  process.exit(1);
}

function log(event, fields = {}) {
  process.stdout.write(`${JSON.stringify({ time: new Date().toISOString(), event, ...fields })}\n`);
}

// "host:port" or "[v6]:port".
function parseListen(text) {
  const match = /^(?:\[([^\]]+)\]|([^:]+)):(\d{1,5})$/.exec(text || '');
  if (!match || Number(match[3]) > 65535) fail(`listen must be host:port or [ipv6]:port, not ${JSON.stringify(text)}`);
  return { host: match[1] ?? match[2], port: Number(match[3]) };
}

// The handshake's server address as a routing key: a mod loader's suffix after a
// NUL, a trailing dot and the letter case do not matter.
function routeKey(clientHost) {
  return clientHost.split('\0')[0].replace(/\.$/, '').toLowerCase();
}

function loadSettings(path) {
  if (!path) fail('usage: node server.mjs SETTINGS.json');
  let settings;
  try {
    settings = JSON.parse(readFileSync(path, 'utf8'));
  } catch (e) {
    fail(`cannot read settings ${path}: ${e.message}`);
  }
  const strings = (value) => Array.isArray(value) && value.every((v) => typeof v === 'string');
  if (!strings(settings.allow)) fail('allow must be a list of player names');
  const routes = settings.routes ?? {};
  if (typeof routes !== 'object' || !strings(Object.values(routes))) fail('routes must map host names to "host:port"');
  for (const key of ['default_route', 'kick_reason', 'unknown_host_reason', 'bearer_token']) {
    if (settings[key] !== undefined && typeof settings[key] !== 'string') fail(`${key} must be a string`);
  }
  const forgetAfterMs = settings.forget_after_ms ?? 600000;
  if (!Number.isSafeInteger(forgetAfterMs) || forgetAfterMs <= 0) fail('forget_after_ms must be a positive integer');
  return {
    listen: parseListen(settings.listen ?? '127.0.0.1:8080'),
    allow: new Set(settings.allow.map((name) => name.toLowerCase())),
    routes: new Map(Object.entries(routes).map(([host, target]) => [routeKey(host), target])),
    defaultRoute: settings.default_route,
    kickReason: settings.kick_reason ?? 'You are not on the list',
    unknownHostReason: settings.unknown_host_reason ?? 'There is no server at this address',
    bearerToken: settings.bearer_token,
    forgetAfterMs,
  };
}

const settings = loadSettings(process.argv[2]);

// Connections that the relay is relaying, by connection id.
const connections = new Map();
// The last connections that ended, oldest first.
const closed = [];
// Connection ids ordered closed; each stays listed until its closed report arrives.
const toEnd = new Set();

// A join whose upstream could not be reached is never reported closed, and a relay
// that stopped never reports again. A live connection is reported every traffic
// interval once it has relayed a byte, so one not heard of for a long time is gone.
function forgetStale(now = Date.now()) {
  for (const [cid, connection] of connections) {
    if (now - connection.heard_at > settings.forgetAfterMs) {
      connections.delete(cid);
      toEnd.delete(cid);
      log('forgotten', { cid, player: connection.player });
    }
  }
}

function json(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function deny(res, reason) {
  json(res, 403, { data: { kick_reason: reason } });
}

function open(query, res) {
  const name = query.get('player_name') ?? '';
  const host = query.get('client_host') ?? '';
  const fields = { player: name, uuid: query.get('player_uuid'), client_addr: query.get('client_addr'), host };
  if (!settings.allow.has(name.toLowerCase())) {
    log('join_denied', { ...fields, reason: 'not on the allow-list' });
    deny(res, settings.kickReason);
    return;
  }
  const target = settings.routes.get(routeKey(host)) ?? settings.defaultRoute;
  if (target === undefined) {
    log('join_denied', { ...fields, reason: 'no route' });
    deny(res, settings.unknownHostReason);
    return;
  }
  const cid = randomUUID();
  connections.set(cid, {
    cid, player: name, uuid: fields.uuid, client_addr: fields.client_addr, host, upstream: target,
    opened_at: new Date().toISOString(), heard_at: Date.now(), send_bytes: 0, recv_bytes: 0,
  });
  log('join_allowed', { ...fields, cid, upstream: target });
  json(res, 200, { data: { host_addr: target, connect_id: cid } });
}

// One report per request: {"<cid>": {"send_bytes": n, "recv_bytes": n}}. The
// answer lists every connection ordered closed, whichever connection reported.
function traffic(body, res) {
  let report;
  try {
    report = JSON.parse(body);
  } catch {
    json(res, 400, { error: 'body is not JSON' });
    return;
  }
  for (const [cid, totals] of Object.entries(report ?? {})) {
    const connection = connections.get(cid);
    if (connection && totals && Number.isSafeInteger(totals.send_bytes) && Number.isSafeInteger(totals.recv_bytes)) {
      connection.send_bytes = totals.send_bytes;
      connection.recv_bytes = totals.recv_bytes;
      connection.heard_at = Date.now();
    }
  }
  json(res, 200, { data: { connections_to_end: [...toEnd] } });
}

function closedReport(query, res) {
  const cid = query.get('cid') ?? '';
  const { heard_at, ...connection } = connections.get(cid) ?? { cid, player: null };
  connections.delete(cid);
  toEnd.delete(cid);
  const ended = { ...connection, send_bytes: Number(query.get('send')), recv_bytes: Number(query.get('recv')),
    closed_at: new Date().toISOString() };
  closed.push(ended);
  if (closed.length > KEEP_CLOSED) closed.shift();
  log('closed', { cid, player: ended.player, send_bytes: ended.send_bytes, recv_bytes: ended.recv_bytes });
  res.writeHead(200);
  res.end();
}

function orderClose(name, res) {
  const cids = [...connections.values()].filter((c) => c.player.toLowerCase() === name.toLowerCase()).map((c) => c.cid);
  if (cids.length === 0) {
    json(res, 404, { error: `${name} is not connected` });
    return;
  }
  for (const cid of cids) toEnd.add(cid);
  log('close_ordered', { player: name, cids });
  json(res, 202, { queued: cids });
}

function authorized(req) {
  return settings.bearerToken === undefined || req.headers.authorization === `Bearer ${settings.bearerToken}`;
}

function handle(req, res, body) {
  const url = new URL(req.url, 'http://control');
  forgetStale();
  const route = `${req.method} ${url.pathname}`;
  if (url.pathname.startsWith('/v2/') && !authorized(req)) {
    // A denial for a join, a failed call for the reports.
    if (route === 'GET /v2/open') json(res, 401, { data: { kick_reason: 'The relay is not authorised' } });
    else json(res, 401, { error: 'unauthorised' });
    return;
  }
  if (route === 'GET /v2/open') return open(url.searchParams, res);
  if (route === 'POST /v2/traffic') return traffic(body, res);
  if (route === 'GET /v2/closed') return closedReport(url.searchParams, res);
  if (route === 'GET /admin/players') {
    const players = [...connections.values()].map(({ heard_at, ...player }) => player);
    return json(res, 200, { players });
  }
  if (route === 'GET /admin/closed') return json(res, 200, { closed });
  if (req.method === 'POST' && url.pathname.startsWith('/admin/close/')) {
    return orderClose(decodeURIComponent(url.pathname.slice('/admin/close/'.length)), res);
  }
  json(res, 404, { error: `no such endpoint: ${route}` });
}

const server = createServer((req, res) => {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_BODY) {
      json(res, 413, { error: 'body too large' });
      req.destroy();
      return;
    }
    chunks.push(chunk);
  });
  req.on('end', () => {
    try {
      handle(req, res, Buffer.concat(chunks).toString('utf8'));
    } catch (e) {
      log('error', { message: e.message });
      if (!res.headersSent) json(res, 500, { error: 'internal error' });
    }
  });
});

server.on('error', (e) => fail(`cannot listen on ${settings.listen.host}:${settings.listen.port}: ${e.message}`));
server.listen(settings.listen.port, settings.listen.host, () => {
  const { address, port } = server.address();
  log('listening', { addr: address.includes(':') ? `[${address}]:${port}` : `${address}:${port}` });
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  });
}
