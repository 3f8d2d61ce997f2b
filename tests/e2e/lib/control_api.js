'use strict';
// A fake control service on loopback: records every request and answers from
// handlers the test sets. Every request and every answer is checked against the
// control-API description (docs/control-api.yaml); a violation fails the test that
// closes the fake, and a fake left open fails its file.

const test = require('node:test');
const http = require('node:http');
const { checkRequest, checkAnswer } = require('./contract');

const BASE_PATH = '/api';
const open = new Set();

// Exchanges seen by every fake of this process, by kind: "GET /v2/open -> 200".
const seen = new Map();

class FakeControlApi {
  constructor() {
    this.requests = [];
    this.violations = [];
    this.onOpen = () => ({ status: 200, body: { data: { host_addr: '127.0.0.1:1' } } });
    this.onTraffic = () => ({ status: 200, body: { data: { connections_to_end: [] } } });
    this.onClosed = () => ({ status: 200, body: {} });
    this.waiters = [];
    this.server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', async () => {
        const url = new URL(req.url, 'http://fake');
        const record = { method: req.method, path: url.pathname, query: url.searchParams, rawUrl: req.url, headers: req.headers, body };
        this.requests.push(record);
        const { operation, violations } = checkRequest(record, BASE_PATH);
        this.violations.push(...violations);
        const handler = url.pathname.endsWith('/v2/open') ? this.onOpen
          : url.pathname.endsWith('/v2/traffic') ? this.onTraffic : this.onClosed;
        // A handler answers { status, body } (sent as JSON) or { status, text, contentType }.
        let answer;
        try {
          answer = await handler(record);
        } catch (e) {
          this.violations.push(`no answer for ${req.method} ${url.pathname}: ${e.message}`);
          answer = { status: 502, text: '', contentType: null };
        }
        const text = answer.text ?? JSON.stringify(answer.body);
        const contentType = answer.text === undefined ? 'application/json' : answer.contentType;
        if (operation) {
          this.violations.push(...checkAnswer(operation, { status: answer.status, contentType, body: text }));
        }
        const kind = `${req.method} ${url.pathname.slice(BASE_PATH.length)} -> ${answer.status}`;
        seen.set(kind, (seen.get(kind) || 0) + 1);
        res.writeHead(answer.status, contentType ? { 'content-type': contentType } : {});
        res.end(text);
        this.waiters = this.waiters.filter((w) => !w());
      });
    });
  }

  // Passes every request on to the control service at `url` (its base URL without
  // the trailing slash) and its answer back, both checked like any other exchange.
  forwardTo(url) {
    const forward = async (record) => {
      const headers = {};
      for (const name of ['accept', 'authorization', 'content-type']) {
        if (record.headers[name] !== undefined) headers[name] = record.headers[name];
      }
      const answer = await fetch(`${url}${record.rawUrl.slice(BASE_PATH.length)}`, {
        method: record.method, headers, body: record.method === 'POST' ? record.body : undefined,
        signal: AbortSignal.timeout(10000),
      });
      return { status: answer.status, text: await answer.text(), contentType: answer.headers.get('content-type') };
    };
    this.onOpen = forward;
    this.onTraffic = forward;
    this.onClosed = forward;
  }

  listen() {
    open.add(this);
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this)));
  }

  get baseUrl() { return `http://127.0.0.1:${this.server.address().port}${BASE_PATH}/`; }

  // Resolves with the first recorded request matching `predicate`.
  waitForRequest(predicate, ms = 20000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('timed out waiting for a control API request')), ms);
      const check = () => {
        const found = this.requests.find(predicate);
        if (found) { clearTimeout(timer); resolve(found); return true; }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Stops the fake; rejects when a request or an answer was outside the description.
  async close() {
    open.delete(this);
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(() => resolve()));
    assertInContract(this);
  }
}

function assertInContract(api) {
  if (api.violations.length > 0) {
    throw new Error(`control API exchanges outside docs/control-api.yaml:\n  ${api.violations.join('\n  ')}`);
  }
}

// A test that failed before closing its fake still has its exchanges checked here.
test.after(() => {
  for (const api of open) {
    api.server.closeAllConnections();
    api.server.close();
    assertInContract(api);
  }
  if (seen.size > 0) {
    const kinds = [...seen].sort().map(([kind, count]) => `${kind} x${count}`);
    console.log(`control API exchanges checked against the description: ${kinds.join(', ')}`);
  }
});

module.exports = { FakeControlApi };
