// A stock Socket.IO 4 server for the native tests of the live sync channel.
//
//   node socket_io_server.js [--port N] [--ping-interval MS] [--ping-timeout MS] [--refuse MESSAGE]
//
// Listens on 127.0.0.1 (port 0 picks a free one; a port given again after a
// restart is taken again) and prints "listening <port>" once it accepts
// connections. Namespace "/sync", WebSocket transport only. Then one line per
// thing a test waits on:
//   "connected <id>"             a client joined "/sync"
//   "event <name> <json data>"   a client's event
//   "pong <id>"                  a client answered a ping
//   "disconnected <id> <reason>" a client left
// Replies: "join_business" gets a "sync:update" back, "echo" comes back as
// "echo" with the same data, "kick" makes the server disconnect the client.
// --refuse makes the namespace refuse every join with that message.
"use strict";

const http = require("node:http");
const { Server } = require("socket.io");

function options(argv) {
  const o = { port: 0, pingInterval: 25000, pingTimeout: 20000, refuse: null };
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--port": o.port = Number(value); break;
      case "--ping-interval": o.pingInterval = Number(value); break;
      case "--ping-timeout": o.pingTimeout = Number(value); break;
      case "--refuse": o.refuse = value; break;
      default:
        process.stderr.write(`unknown option ${argv[i]}\n`);
        process.exit(2);
    }
  }
  return o;
}

const o = options(process.argv.slice(2));
const say = (line) => process.stdout.write(line + "\n");

const server = http.createServer();
const io = new Server(server, {
  transports: ["websocket"],
  pingInterval: o.pingInterval,
  pingTimeout: o.pingTimeout,
});
const sync = io.of("/sync");
if (o.refuse !== null) sync.use((socket, next) => next(new Error(o.refuse)));

sync.on("connection", (socket) => {
  say(`connected ${socket.id}`);
  socket.conn.on("heartbeat", () => say(`pong ${socket.id}`));
  socket.onAny((name, data) => {
    say(`event ${name} ${JSON.stringify(data === undefined ? null : data)}`);
    if (name === "join_business") {
      socket.emit("sync:update", { senderDeviceId: "peer-device", currentVersion: "1", operations: [] });
    } else if (name === "echo") {
      socket.emit("echo", data);
    } else if (name === "kick") {
      socket.disconnect(true);
    }
  });
  socket.on("disconnect", (reason) => say(`disconnected ${socket.id} ${reason}`));
});

server.on("error", (error) => {
  process.stderr.write(`listen failed: ${error.message}\n`);
  process.exit(1);
});
server.listen(o.port, "127.0.0.1", () => say(`listening ${server.address().port}`));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
