'use strict';
// Minimal Minecraft framing for raw-socket tests: VarInt, strings, frames.

function varint(value) {
  const out = [];
  let v = value >>> 0;
  do {
    let byte = v & 0x7f;
    v >>>= 7;
    if (v !== 0) byte |= 0x80;
    out.push(byte);
  } while (v !== 0);
  return Buffer.from(out);
}

function string(text) {
  const bytes = Buffer.from(text, 'utf8');
  return Buffer.concat([varint(bytes.length), bytes]);
}

function frame(id, ...fields) {
  const body = Buffer.concat([varint(id), ...fields]);
  return Buffer.concat([varint(body.length), body]);
}

function handshake(protocol, host, port, nextState) {
  const portBytes = Buffer.alloc(2);
  portBytes.writeUInt16BE(port);
  return frame(0, varint(protocol), string(host), portBytes, varint(nextState));
}

function loginStart(name) {
  return frame(0, string(name), Buffer.alloc(16, 0x11));
}

// Splits whole frames off the front of `buffer`: { frames: [Buffer...], rest }.
function splitFrames(buffer, count) {
  const frames = [];
  let offset = 0;
  while (frames.length < count) {
    let length = 0;
    let shift = 0;
    let pos = offset;
    for (;;) {
      if (pos >= buffer.length) return null;
      const byte = buffer[pos++];
      length |= (byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) === 0) break;
    }
    if (pos + length > buffer.length) return null;
    frames.push(buffer.subarray(offset, pos + length));
    offset = pos + length;
  }
  return { frames, rest: buffer.subarray(offset) };
}

// An upstream's view of a relayed login: calls `then(rest)` once the handshake and
// the Login Start have arrived on `socket`, with the bytes read past them, and stops
// listening for data first so `then` can take the stream over.
function afterLoginFrames(socket, then) {
  let head = Buffer.alloc(0);
  const onData = (d) => {
    head = Buffer.concat([head, d]);
    const split = splitFrames(head, 2);
    if (!split) return;
    socket.off('data', onData);
    then(split.rest);
  };
  socket.on('data', onData);
}

module.exports = { varint, string, frame, handshake, loginStart, splitFrames, afterLoginFrames };
