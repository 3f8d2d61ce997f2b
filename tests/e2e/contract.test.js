'use strict';
// The contract checker of the fake control API finds what lies outside
// docs/control-api.yaml, and lets through what the relay really sends.

const test = require('node:test');
const assert = require('node:assert');
const { checkRequest, checkAnswer } = require('./lib/contract');

const OPEN_QUERY = 'player_name=Jeb+Kerman&player_uuid=2c6bd7ff-3b4a-3f07-93d6-2d2bd8d6f0a4'
  + '&client_addr=127.0.0.1%3A50000&client_host=play.example.net&entry_node_key=default'
  + '&korvu_online=0&protocol_version=765';
const get = (url, headers = { accept: '*/*' }) => ({ method: 'GET', rawUrl: url, headers, body: '' });
const post = (body, headers = { accept: '*/*', 'content-type': 'application/json' }) =>
  ({ method: 'POST', rawUrl: '/api/v2/traffic', headers, body });

test('requests: what the relay sends passes, anything else is named', () => {
  const cases = [
    ['open as sent', get(`/api/v2/open?${OPEN_QUERY}`), null],
    ['open with empty values', get('/api/v2/open?player_name=&player_uuid=&client_addr=&client_host=&entry_node_key=default&korvu_online=-1&protocol_version=-5'), null],
    ['open with a bearer token', get(`/api/v2/open?${OPEN_QUERY}`, { accept: '*/*', authorization: 'Bearer ' }), null],
    ['traffic as sent', post('{"KRVU-1":{"send_bytes":12,"recv_bytes":18446744073709551615}}'), null],
    ['closed as sent', get('/api/v2/closed?cid=KRVU-1&send=0&recv=7'), null],
    ['unknown path', get('/api/v2/opened'), /no operation/],
    ['POST to open', post('{}'), /no operation|request body/],
    ['parameters out of order', get(`/api/v2/open?${OPEN_QUERY.replace(/^(player_name=[^&]*)&(player_uuid=[^&]*)/, '$2&$1')}`), /in order/],
    ['a space written as %20', get(`/api/v2/open?${OPEN_QUERY.replace('+', '%20')}`), /form-urlencoded/],
    ['a parameter left out', get(`/api/v2/open?${OPEN_QUERY.replace(/&protocol_version=765$/, '')}`), /missing query parameter protocol_version/],
    ['a parameter added', get('/api/v2/closed?cid=a&send=1&recv=2&extra=1'), /in order/],
    ['a number that is not one', get(`/api/v2/open?${OPEN_QUERY.replace('korvu_online=0', 'korvu_online=zero')}`), /korvu_online/],
    ['an upper-case UUID', get(`/api/v2/open?${OPEN_QUERY.replace('2c6bd7ff', '2C6BD7FF')}`), /player_uuid/],
    ['a negative byte count', get('/api/v2/closed?cid=a&send=-1&recv=2'), /query send/],
    ['no accept header', get('/api/v2/closed?cid=a&send=1&recv=2', {}), /no accept/],
    ['an accept that refuses JSON', get(`/api/v2/open?${OPEN_QUERY}`, { accept: 'text/html' }), /refuses application\/json/],
    ['another authorization scheme', get('/api/v2/closed?cid=a&send=1&recv=2', { accept: '*/*', authorization: 'Basic eDp5' }), /bearer/],
    ['a body on a GET', { ...get('/api/v2/closed?cid=a&send=1&recv=2'), body: 'x' }, /undocumented request body/],
    ['traffic as text/plain', post('{"a":{"send_bytes":1,"recv_bytes":2}}', { accept: '*/*', 'content-type': 'text/plain' }), /content-type/],
    ['traffic of two connections', post('{"a":{"send_bytes":1,"recv_bytes":2},"b":{"send_bytes":1,"recv_bytes":2}}'), /must NOT have more than 1 properties/],
    ['traffic with a count as text', post('{"a":{"send_bytes":"1","recv_bytes":2}}'), /send_bytes must be integer/],
    ['traffic with a third member', post('{"a":{"send_bytes":1,"recv_bytes":2,"at":3}}'), /additional properties/],
    ['traffic that is not JSON', post('{"a":'), /not JSON/],
  ];
  for (const [name, request, expected] of cases) {
    const { violations } = checkRequest(request, '/api');
    if (expected === null) assert.deepStrictEqual(violations, [], name);
    else assert.match(violations.join('\n'), expected, name);
  }
});

test('answers: the documented ones pass, anything else is named', () => {
  const operation = (method, path) => checkRequest({ method, rawUrl: `/api${path}`, headers: {}, body: '' }, '/api').operation;
  const open = operation('GET', '/v2/open');
  const traffic = operation('POST', '/v2/traffic');
  const closed = operation('GET', '/v2/closed');
  const json = (status, body) => ({ status, contentType: 'application/json', body: JSON.stringify(body) });
  const cases = [
    ['allow with an id', open, json(200, { data: { host_addr: '127.0.0.1:25566', connect_id: 'c1', extra: 1 } }), null],
    ['allow with nulls', open, json(200, { data: { host_addr: 'h:1', rewrite_host_addr: null, connect_id: null } }), null],
    ['deny', open, json(403, { data: { kick_reason: '' } }), null],
    ['another status fails the join', open, json(500, 'anything'), null],
    ['allow without data', open, json(200, { host_addr: 'h:1' }), /required property 'data'/],
    ['allow with a numeric id', open, json(200, { data: { host_addr: 'h:1', connect_id: 7 } }), /connect_id/],
    ['deny without a reason', open, json(503, { data: {} }), /kick_reason/],
    ['allow as text', open, { status: 200, contentType: 'text/plain', body: 'ok' }, /content-type/],
    ['no connection to end', traffic, json(200, { data: { connections_to_end: [] } }), null],
    ['a failed report', traffic, json(502, null), null],
    ['traffic without the list', traffic, json(200, { data: {} }), /connections_to_end/],
    ['traffic listing a number', traffic, json(200, { data: { connections_to_end: [1] } }), /must be string/],
    ['closed taken, body unread', closed, { status: 200, contentType: 'text/plain', body: 'whatever' }, null],
  ];
  for (const [name, op, answer, expected] of cases) {
    const violations = checkAnswer(op, answer);
    if (expected === null) assert.deepStrictEqual(violations, [], name);
    else assert.match(violations.join('\n'), expected, name);
  }
});
