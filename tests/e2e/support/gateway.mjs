// The real `zarvex gateway` as a child process on a free loopback port, with a bootstrap
// configuration written for the test; stopped with SIGTERM (then SIGKILL) at the end.

import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.env.ZARVEX_BIN;

// A port nothing listens on right now.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function healthy(url) {
  try {
    const reply = await fetch(`${url}/healthz`);
    return reply.status === 200;
  } catch {
    return false;
  }
}

// Starts the gateway with `config` (TOML text) and waits until it answers /healthz.
export async function startGateway(config) {
  if (!binary) throw new Error('ZARVEX_BIN names the zarvex executable (set by ctest)');
  const dir = mkdtempSync(join(tmpdir(), 'zarvex-e2e-'));
  const file = join(dir, 'zarvex.toml');
  writeFileSync(file, config);
  const port = await freePort();
  const child = spawn(binary, ['gateway', '--config', file, '--host', '127.0.0.1', '--port', String(port)], {
    env: { PATH: '/usr/bin:/bin', NO_COLOR: '1', ZARVEX_LOG: 'warn' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  while (!(await healthy(url))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`gateway did not come up (exit ${child.exitCode}):\n${log}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    url,
    log: () => log,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
