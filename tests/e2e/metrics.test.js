'use strict';
// The metrics listener scraped by a real Prometheus server: the exposition passes
// promtool, and the counters of logins, status requests, relays, ended connections,
// control-API requests and closed reports reach Prometheus with the values the
// logins and pings made.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { startRelay } = require('./lib/relay');
const { startServer, serverPort, connectClient, once, mc, VERSION } = require('./lib/minecraft');
const { FakeControlApi } = require('./lib/control_api');

// A loopback port that was free a moment ago (Prometheus cannot report the port it
// bound to; the relay can and is started with port 0).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function poll(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last.ok) return last.value;
    } catch (e) {
      last = { value: e.message };
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last.value)}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function startPrometheus(target) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvu-prometheus-'));
  fs.writeFileSync(path.join(dir, 'prometheus.yml'),
    `global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n  - job_name: korvu\n    static_configs:\n      - targets: ['${target}']\n`);
  const port = await freePort();
  const child = spawn('prometheus', [
    `--config.file=${path.join(dir, 'prometheus.yml')}`,
    `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
  ], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const base = `http://127.0.0.1:${port}`;
  await poll('Prometheus to be ready', async () => {
    if (child.exitCode !== null) throw new Error(`prometheus exited: ${log}`);
    const answer = await fetch(`${base}/-/ready`, { signal: AbortSignal.timeout(2000) });
    return { ok: answer.status === 200, value: answer.status };
  }, 60000);
  return {
    // The value of the one series `query` selects, once it equals `expected` (or
    // satisfies it, when a function).
    async expect(query, expected) {
      return poll(`${query} to be ${expected}`, async () => {
        const answer = await fetch(`${base}/api/v1/query?query=${encodeURIComponent(query)}`, { signal: AbortSignal.timeout(2000) });
        const body = await answer.json();
        const result = body.data && body.data.result;
        if (!result || result.length !== 1) return { ok: false, value: body };
        const value = Number(result[0].value[1]);
        return { ok: typeof expected === 'function' ? expected(value) : value === expected, value };
      });
    },
    async stop() {
      child.kill('SIGTERM');
      let timer;
      const done = await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(() => resolve('timeout'), 15000); })]);
      clearTimeout(timer);
      if (done === 'timeout') {
        child.kill('SIGKILL');
        await exited;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

test('Prometheus scrapes the relay: logins, control-API requests, closed reports, bytes', async () => {
  const api = await new FakeControlApi().listen();
  const server = await startServer();
  let next = 0;
  api.onOpen = (record) => (record.query.get('player_name') === 'Denied'
    ? { status: 403, body: { data: { kick_reason: 'not today' } } }
    : { status: 200, body: { data: { host_addr: `127.0.0.1:${serverPort(server)}`, connect_id: `conn-${++next}` } } });
  const relay = await startRelay(`[api]\nmode = "http"\nbase_url = "${api.baseUrl}"\ntraffic_interval_ms = 60000\n\n[metrics]\nlisten_addr = "127.0.0.1:0"\n`);
  let prometheus;
  try {
    await relay.waitFor(/metrics listener started listen_addr=127\.0\.0\.1:\d+/);
    const metricsPort = Number(relay.stdout.match(/metrics listener started listen_addr=127\.0\.0\.1:(\d+)/)[1]);
    const metricsUrl = `http://127.0.0.1:${metricsPort}`;

    const health = await poll('/healthz to answer 200', async () => {
      const answer = await fetch(`${metricsUrl}/healthz`, { signal: AbortSignal.timeout(2000) });
      return { ok: answer.status === 200, value: answer.status };
    });
    assert.strictEqual(health, 200);

    // The page as it is before any login passes promtool's checks.
    const scrape = await fetch(`${metricsUrl}/metrics`, { signal: AbortSignal.timeout(5000) });
    assert.strictEqual(scrape.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
    const page = await scrape.text();
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: page, encoding: 'utf8', timeout: 30000 });
    assert.strictEqual(checked.status, 0, `promtool check metrics:\n${checked.stdout}${checked.stderr}`);

    prometheus = await startPrometheus(`127.0.0.1:${metricsPort}`);

    for (const name of ['Steve', 'Alex', 'Notch']) {
      const client = connectClient(relay.port, name);
      client.on('error', () => {});
      await once(client, 'login');
      client.end('bye');
      await once(client, 'end');
    }
    const denied = connectClient(relay.port, 'Denied');
    denied.on('error', () => {});
    await once(denied, 'disconnect');
    // A burst of server-list pings, answered by the relay itself.
    await Promise.all(Array.from({ length: 5 }, () =>
      mc.ping({ host: '127.0.0.1', port: relay.port, version: VERSION, closeTimeout: 10000 })));

    // A broken configuration fails to reload, the good one reloads again.
    const configPath = path.join(relay.dir, 'config.toml');
    const good = fs.readFileSync(configPath, 'utf8');
    const touch = (when) => {
      fs.writeFileSync(path.join(relay.dir, '.reload'), '');
      fs.utimesSync(path.join(relay.dir, '.reload'), when, when);
    };
    fs.writeFileSync(configPath, `${good}\n[metrics]\nlisten_addr = "twice"\n`);
    touch(new Date(Date.now() + 10000));
    await relay.waitFor('reload failed: ');
    fs.writeFileSync(configPath, good);
    touch(new Date(Date.now() + 20000));
    await prometheus.expect('vardel_korvu_config_reloads_total{result="success"}', 1);
    await prometheus.expect('vardel_korvu_config_reloads_total{result="failure"}', 1);

    await prometheus.expect('up{job="korvu"}', 1);
    await prometheus.expect('vardel_korvu_build_info{version="0.0.0"}', 1);
    await prometheus.expect('vardel_korvu_connections_accepted_total', 9);
    await prometheus.expect('vardel_korvu_status_requests_total{mode="local",result="answered"}', 5);
    await prometheus.expect('vardel_korvu_pings_total{mode="local"}', 5);
    await prometheus.expect('vardel_korvu_relays_started_total{engine="async"}', 3);
    await prometheus.expect('sum(vardel_korvu_connections_ended_total{phase="status"})', 5);
    await prometheus.expect('sum(vardel_korvu_connections_ended_total{phase="relaying"})', 3);
    await prometheus.expect('sum(vardel_korvu_connections_ended_total{phase="login"})', 1);
    await prometheus.expect('vardel_korvu_logins_total{result="admitted"}', 3);
    await prometheus.expect('vardel_korvu_logins_total{result="denied"}', 1);
    await prometheus.expect('vardel_korvu_logins_total{result="control_api_error"}', 0);
    await prometheus.expect('vardel_korvu_control_api_requests_total{endpoint="open",status_class="2xx"}', 3);
    await prometheus.expect('vardel_korvu_control_api_requests_total{endpoint="open",status_class="4xx"}', 1);
    await prometheus.expect('vardel_korvu_control_api_request_duration_seconds_count{endpoint="open"}', 4);
    await prometheus.expect('vardel_korvu_closed_reports_total{result="sent"}', 3);
    await prometheus.expect('vardel_korvu_control_api_requests_total{endpoint="closed",status_class="2xx"}', 3);
    await prometheus.expect('vardel_korvu_relayed_bytes_total{direction="download"}', (v) => v > 0);
    await prometheus.expect('vardel_korvu_relayed_bytes_total{direction="upload"}', (v) => v > 0);
    await prometheus.expect('process_open_fds', (v) => v > 0);
    await prometheus.expect('process_open_fds / process_max_fds', (v) => v > 0 && v < 1);
    await prometheus.expect('process_resident_memory_bytes', (v) => v > 0);
    await prometheus.expect('process_start_time_seconds', (v) => Math.abs(v - Date.now() / 1000) < 3600);
  } finally {
    if (prometheus) await prometheus.stop();
    await relay.stop();
    server.close();
    await api.close();
  }
});
