'use strict';
// A real offline-mode Minecraft server and client (minecraft-protocol, 1.20.4) for
// driving the relay end to end.

const net = require('node:net');
const mc = require('minecraft-protocol');
const mcData = require('minecraft-data')('1.20.4');

const VERSION = '1.20.4';

// Starts a server on a free loopback port. `onPlayer(client)` runs once a player
// has logged in and received the join-game packet.
function startServer(onPlayer = () => {}) {
  return new Promise((resolve, reject) => {
    const server = mc.createServer({ 'online-mode': false, host: '127.0.0.1', port: 0, version: VERSION, motd: 'upstream motd' });
    server.on('error', reject);
    server.on('listening', () => resolve(server));
    server.on('playerJoin', (client) => {
      client.write('login', {
        ...mcData.loginPacket,
        entityId: client.id,
        isHardcore: false,
        gameMode: 0,
        previousGameMode: 1,
        worldType: 'minecraft:overworld',
        worldName: 'minecraft:overworld',
        hashedSeed: [0, 0],
        maxPlayers: 20,
        viewDistance: 10,
        simulationDistance: 10,
        reducedDebugInfo: false,
        enableRespawnScreen: true,
        isDebug: false,
        isFlat: false,
      });
      onPlayer(client);
    });
  });
}

const serverPort = (server) => server.socketServer.address().port;

// A client of `port` on 127.0.0.1; `localAddress` binds its socket to another
// loopback source address (127.0.0.2, ...), so that each player has an address of
// its own.
function connectClient(port, username = 'Steve', { localAddress } = {}) {
  const options = { host: '127.0.0.1', port, username, auth: 'offline', version: VERSION };
  if (localAddress) options.connect = fromAddress(localAddress, port);
  return mc.createClient(options);
}

// A `connect` option for minecraft-protocol's createClient and ping: the TCP
// connection to 127.0.0.1:`port` goes out from `localAddress`.
function fromAddress(localAddress, port) {
  return (client) => client.setSocket(net.connect({ host: '127.0.0.1', port, localAddress }));
}

function systemChat(text) {
  return { content: { type: 'compound', name: '', value: { text: { type: 'string', value: text } } }, isActionBar: false };
}

// Resolves with the first event `name` of `emitter`, rejects after `ms`.
function once(emitter, name, ms = 20000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${name}`)), ms);
    emitter.once(name, (value) => { clearTimeout(timer); resolve(value); });
  });
}

module.exports = { startServer, serverPort, connectClient, fromAddress, systemChat, once, mc, VERSION };
