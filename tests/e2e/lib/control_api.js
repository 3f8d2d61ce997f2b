'use strict';
// A fake control service on loopback: records every request and answers from
// handlers the test sets.

const http = require('node:http');

class FakeControlApi {
  constructor() {
    this.requests = [];
    this.onOpen = () => ({ status: 200, body: { data: { host_addr: '127.0.0.1:1' } } });
    this.onTraffic = () => ({ status: 200, body: { data: { connections_to_end: [] } } });
    this.onClosed = () => ({ status: 200, body: {} });
    this.waiters = [];
    this.server = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        const url = new URL(req.url, 'http://fake');
        const record = { method: req.method, path: url.pathname, query: url.searchParams, rawUrl: req.url, headers: req.headers, body };
        this.requests.push(record);
        const handler = url.pathname.endsWith('/v2/open') ? this.onOpen
          : url.pathname.endsWith('/v2/traffic') ? this.onTraffic : this.onClosed;
        const answer = handler(record);
        res.writeHead(answer.status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(answer.body));
        this.waiters = this.waiters.filter((w) => !w());
      });
    });
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this)));
  }

  get baseUrl() { return `http://127.0.0.1:${this.server.address().port}/api/`; }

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

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

module.exports = { FakeControlApi };
