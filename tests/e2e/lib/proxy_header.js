'use strict';
// PROXY protocol headers (version 1 text, version 2 binary) for TCP over IPv4, as a
// load balancer writes them, and a fake upstream that takes the header off a relayed
// connection before passing the stream on to a real game server.

const net = require('node:net');

const V2_SIGNATURE = Buffer.from('0d0a0d0a000d0a515549540a', 'hex');
const V1_PREFIX = Buffer.from('PROXY ');
const V1_MAX_LENGTH = 107;

function ipv4(text) {
  return Buffer.from(text.split('.').map(Number));
}

function u16(value) {
  const out = Buffer.alloc(2);
  out.writeUInt16BE(value);
  return out;
}

// Version 2, command PROXY, TCP over IPv4: source and destination as { address, port }.
function proxyV2(source, destination) {
  return Buffer.concat([
    V2_SIGNATURE, Buffer.from([0x21, 0x11]), u16(12),
    ipv4(source.address), ipv4(destination.address), u16(source.port), u16(destination.port),
  ]);
}

// Version 2, command LOCAL (a balancer's own connection, such as a health check).
function proxyV2Local() {
  return Buffer.concat([V2_SIGNATURE, Buffer.from([0x20, 0x00]), u16(0)]);
}

function proxyV1(source, destination) {
  return Buffer.from(`PROXY TCP4 ${source.address} ${destination.address} ${source.port} ${destination.port}\r\n`);
}

// The length of the PROXY header at the start of `buffer`: 0 when the stream begins
// with anything else, null when more bytes are needed to tell.
function headerLength(buffer) {
  const prefix = (sig) => buffer.subarray(0, sig.length).equals(sig.subarray(0, Math.min(sig.length, buffer.length)));
  if (prefix(V2_SIGNATURE)) {
    if (buffer.length < 16) return null;
    const length = 16 + buffer.readUInt16BE(14);
    return buffer.length >= length ? length : null;
  }
  if (prefix(V1_PREFIX)) {
    const end = buffer.indexOf('\r\n');
    if (end >= 0) return end + 2;
    return buffer.length >= V1_MAX_LENGTH ? 0 : null;
  }
  return 0;
}

// A TCP server on loopback that reads the PROXY header of each connection (kept in
// `headers`, in arrival order; an empty buffer when there was none) and then relays
// the rest of the stream to 127.0.0.1:`targetPort`.
async function headerTakingUpstream(targetPort) {
  const headers = [];
  const waiters = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let head = Buffer.alloc(0);
    socket.on('error', () => {});
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const length = headerLength(head);
      if (length === null) return;
      socket.off('data', onData);
      socket.pause();
      headers.push(head.subarray(0, length));
      for (const w of waiters.splice(0)) w();
      const target = net.connect({ host: '127.0.0.1', port: targetPort }, () => {
        target.write(head.subarray(length));
        socket.pipe(target);
        target.pipe(socket);
        socket.resume();
      });
      sockets.add(target);
      target.on('error', () => socket.destroy());
      socket.on('close', () => target.destroy());
    };
    socket.on('data', onData);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.headers = headers;
  // Resolves with the n-th header (from 1) once it has arrived.
  server.header = (n, ms = 20000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no PROXY header number ${n} at the upstream`)), ms);
    const check = () => {
      if (headers.length < n) return false;
      clearTimeout(timer);
      resolve(headers[n - 1]);
      return true;
    };
    const wait = () => { if (!check()) waiters.push(wait); };
    wait();
  });
  server.stop = () => {
    for (const socket of sockets) socket.destroy();
    server.close();
  };
  return server;
}

module.exports = { proxyV1, proxyV2, proxyV2Local, headerLength, headerTakingUpstream };
