// Starts the staking node for a test and stops exactly that process. The node always listens on
// TCP 8080, so a busy port is a hard, clearly worded failure rather than a test against
// whatever else happens to answer there.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { nodeBinary, artifactsDir } from './paths.js';

export const NODE_PORT = 8080;
export const NODE_ORIGIN = `http://127.0.0.1:${NODE_PORT}`;

function portIsFree(port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', (error) => (error.code === 'EADDRINUSE' ? resolve(false) : reject(error)));
    probe.listen({ port, exclusive: true }, () => probe.close(() => resolve(true)));
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The inodes of sockets listening on `port`, from the kernel's socket tables.
function listeningInodes(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const cols = line.trim().split(/\s+/);
      if (cols.length < 10) continue;
      const [, localAddress, , state] = cols;
      if (state === '0A' && localAddress.endsWith(`:${hexPort}`)) inodes.add(cols[9]);
    }
  }
  return inodes;
}

function ownsListener(pid, port) {
  const inodes = listeningInodes(port);
  let fds;
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return match !== null && inodes.has(match[1]);
    } catch {
      return false;
    }
  });
}

// Starts the node and resolves once it accepts connections on 8080 itself. `startedAt` is the
// spawn time: the node distributes its epoch-1 rewards ten seconds after it.
export async function startNode({ logName = 'node.log' } = {}) {
  if (!fs.existsSync(nodeBinary)) {
    throw new Error(`node binary not found at ${nodeBinary}; build it first with \`make build\``);
  }
  if (!(await portIsFree(NODE_PORT))) {
    throw new Error(`TCP port ${NODE_PORT} is already in use; stop whatever listens there and run again`);
  }

  fs.mkdirSync(artifactsDir, { recursive: true });
  const logPath = path.join(artifactsDir, logName);
  const log = fs.openSync(logPath, 'w');
  const child = spawn(nodeBinary, [], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  const startedAt = Date.now();

  let exited = null;
  child.once('exit', (code, signal) => { exited = { code, signal }; });
  const exitedPromise = new Promise((resolve) => child.once('exit', resolve));
  const signal = (name) => {
    try { process.kill(child.pid, name); } catch (error) { if (error.code !== 'ESRCH') throw error; }
  };
  const killOnExit = () => { if (exited === null) signal('SIGKILL'); };
  process.once('exit', killOnExit);

  const stop = async () => {
    process.removeListener('exit', killOnExit);
    if (exited !== null) return;
    signal('SIGTERM');
    const timedOut = await Promise.race([exitedPromise.then(() => false), sleep(3000).then(() => true)]);
    if (timedOut && exited === null) {
      signal('SIGKILL');
      await exitedPromise;
    }
  };

  const deadline = startedAt + 5000;
  while (Date.now() < deadline) {
    if (exited !== null) {
      throw new Error(`the node exited during start-up (${JSON.stringify(exited)}); see ${logPath}`);
    }
    if (await canConnect(NODE_PORT)) {
      if (!ownsListener(child.pid, NODE_PORT)) {
        await stop();
        throw new Error(`port ${NODE_PORT} answers, but not from the node started here (pid ${child.pid})`);
      }
      return { pid: child.pid, startedAt, logPath, stop, exited: () => exited };
    }
    await sleep(50);
  }
  await stop();
  throw new Error(`the node did not accept connections on port ${NODE_PORT} within 5 s; see ${logPath}`);
}
