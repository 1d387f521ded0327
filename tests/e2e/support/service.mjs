// Starts the real service (and, when asked, a simulated farm) in a fresh
// HOME for a browser test, and Debian's Chromium through playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const TESSARO = process.env.TESSARO_BINARY;
export const TESSARO_SIM = process.env.TESSARO_SIM_BINARY;

export function tempDir(prefix = 'tessaro-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export async function waitFor(condition, limitMs = 30000, stepMs = 100) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    try {
      const value = await condition();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > deadline) throw new Error(`condizione non raggiunta in ${limitMs} ms`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// The service on a free base port; resolves once /api/version answers.
export async function startService({ home = tempDir(), env = {} } = {}) {
  const basePort = await freePort();
  const child = spawn(TESSARO, ['--browser'], {
    env: { ...process.env, HOME: home, TESSARO_PORT: String(basePort), TESSARO_BROWSER: 'none', DISPLAY: '', WAYLAND_DISPLAY: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const logPath = path.join(home, '.tessaro', 'tessaro.log');
  const port = await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`tessaro terminato: ${output}`);
    const log = fs.existsSync(logPath) ? fs.readFileSync(logPath, 'utf8') : '';
    const m = log.match(/URL finale: http:\/\/127\.0\.0\.1:(\d+)/);
    if (!m) return null;
    const r = await fetch(`http://127.0.0.1:${m[1]}/api/version`);
    return r.ok ? Number(m[1]) : null;
  });
  return {
    home,
    port,
    url: `http://127.0.0.1:${port}`,
    child,
    output: () => output,
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const done = new Promise((r) => child.once('exit', (code) => r(code)));
      child.kill('SIGINT');
      return done;
    },
  };
}

function chromiumPath() {
  if (process.env.TESSARO_CHROMIUM) return process.env.TESSARO_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('which', [name]).toString().trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('chromium non trovato sul PATH');
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}
