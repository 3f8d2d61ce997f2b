'use strict';
// The relay as packaged: the unpacked .deb's binary, with the packaged configuration,
// in a scratch working directory laid out as the package lays out its own.
// KORVU_DEB_DIR names the directory holding the .deb.

const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');

const debDir = process.env.KORVU_DEB_DIR;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'korvu-package-'));
const root = path.join(scratch, 'root');
const deb = fs.readdirSync(debDir).filter((f) => /^vardel-korvu_.*\.deb$/.test(f));
assert.strictEqual(deb.length, 1, `one vardel-korvu .deb in ${debDir}: ${deb}`);
execFileSync('dpkg-deb', ['-x', path.join(debDir, deb[0]), root]);
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// The e2e helpers start the binary named by KORVU_BINARY.
process.env.KORVU_BINARY = path.join(root, 'usr/bin/vardel-korvu');
const { startRelay } = require('../e2e/lib/relay');
const { mc, VERSION } = require('../e2e/lib/minecraft');

const packagedConfig = fs.readFileSync(path.join(root, 'etc/vardel-korvu/config.toml'), 'utf8');

// The packaged configuration with only its listen address moved to loopback.
function onLoopback(text) {
  const moved = text.replace(/^listen_addr = "0\.0\.0\.0:25565"$/m, 'listen_addr = "127.0.0.1:0"');
  assert.notStrictEqual(moved, text, 'the packaged configuration listens on 0.0.0.0:25565');
  return moved;
}

// Where a link of the unpacked tree points, as a path of the installed system.
function linkTarget(relative) {
  const link = path.join('/', relative);
  return path.resolve(path.dirname(link), fs.readlinkSync(path.join(root, relative)));
}

test('the working directory leads to the configuration and the log directory, the configuration to its schema', () => {
  assert.strictEqual(linkTarget('var/lib/vardel-korvu/config.toml'), '/etc/vardel-korvu/config.toml');
  assert.strictEqual(linkTarget('var/lib/vardel-korvu/data/logs'), '/var/log/vardel-korvu');
  assert.match(packagedConfig, /^#:schema \.\/config\.schema\.json\n\n\[network\.socket\]\n/);
  // The file's "#:schema ./config.schema.json" line, resolved beside it.
  assert.strictEqual(linkTarget('etc/vardel-korvu/config.schema.json'), '/usr/share/vardel-korvu/config.schema.json');
  assert.ok(fs.statSync(path.join(root, 'usr/share/vardel-korvu/config.schema.json')).size > 0);
});

test('the packaged relay starts with the packaged configuration and answers a status ping', async () => {
  const relay = await startRelay(onLoopback(packagedConfig));
  try {
    const status = await mc.ping({ host: '127.0.0.1', port: relay.port, version: VERSION, closeTimeout: 10000 });
    assert.match(JSON.stringify(status.version), /vardel-korvu/);
    assert.strictEqual(typeof status.latency, 'number');
  } finally {
    const exit = await relay.stop();
    assert.deepStrictEqual(exit, { code: 0, signal: null }, relay.stderr);
  }
});

// The package links data/logs in the working directory to /var/log/vardel-korvu: a log
// file behind a linked directory is written there and archived there at shutdown.
test('a log file behind a linked directory is written and archived in that directory', async () => {
  const logs = fs.mkdtempSync(path.join(scratch, 'logs-'));
  const state = fs.mkdtempSync(path.join(scratch, 'state-'));
  fs.mkdirSync(path.join(state, 'data'));
  fs.symlinkSync(logs, path.join(state, 'data/logs'));
  const relay = await startRelay(`${onLoopback(packagedConfig)}\n[logging.file]\npath = "${state}/data/logs/latest.log"\n`);
  const exit = await relay.stop();
  assert.deepStrictEqual(exit, { code: 0, signal: null }, relay.stderr);
  assert.ok(fs.lstatSync(path.join(state, 'data/logs')).isSymbolicLink());
  const files = fs.readdirSync(logs);
  assert.strictEqual(files.length, 1, `${files}`);
  assert.match(files[0], /^\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log\.gz$/);
  const lines = zlib.gunzipSync(fs.readFileSync(path.join(logs, files[0]))).toString().trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(lines.some((l) => l.message === 'starting vardel-korvu proxy'), JSON.stringify(lines));
  // Call sites are named relative to the source tree, whatever directory it was built in.
  for (const line of lines) assert.match(line.filename, /^[a-z]\w*\/[\w/]+\.[ch]pp$/, JSON.stringify(line));
});
