// Prints the port for a test build's service URL: PREFERRED when it is free
// on 127.0.0.1 and not AVOID (the shipped default, where scripts/run.sh's
// stand-in listens), else a free port the system picks.
//   node service-port.mjs [PREFERRED] AVOID
import net from 'node:net';

const [preferred, avoid] = process.argv.length > 3 ? process.argv.slice(2) : [undefined, process.argv[2]];

function listenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => {
      const { port: bound } = server.address();
      server.close(() => resolve(bound));
    });
  });
}

let port = null;
if (preferred && preferred !== avoid) port = await listenOn(Number(preferred));
while (port === null || String(port) === avoid) port = await listenOn(0);
console.log(port);
