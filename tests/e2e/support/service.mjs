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
// `binary` runs another copy of the program (one placed elsewhere finds
// other files beside it).
export async function startService({ home = tempDir(), env = {}, binary = TESSARO } = {}) {
  const basePort = await freePort();
  const child = spawn(binary, ['--browser'], {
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
    // A restart on the same folder appends to the log: the last start counts.
    const m = [...log.matchAll(/URL finale: http:\/\/127\.0\.0\.1:(\d+)/g)].pop();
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

// ---- the simulated farm ----

// The adb server's default port: the service under test uses it, so the
// farm announces its phones there.
const ADB_SERVER_PORT = 5037;

// Service settings for a run against the farm: a quick poll, and the adb
// server's own emulator scan kept below the ports other programs use.
export const FARM_SERVICE_ENV = { TESSARO_POLL_INTERVAL_S: '1', ADB_LOCAL_TRANSPORT_MAX_PORT: '5553' };

function adbKillServer(home, port = ADB_SERVER_PORT) {
  try {
    execFileSync('adb', ['-P', String(port), 'kill-server'], { env: { ...process.env, HOME: home }, stdio: 'ignore', timeout: 20000 });
  } catch {
    // no server was running
  }
}

async function portFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.once('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

// The ports the service forwards its phones' video to (BASE_PORT and
// PORT_RANGE in src/streaming/scrcpy_command.hpp): a simulated phone
// listening there finds its port taken by an adb forward after an unplug.
const FORWARD_PORTS = { first: 27183, end: 28183 };

// An odd first port of a run of `count` free ports (phones take odd/even
// pairs), below the ephemeral range (32768 and up) where client sockets
// would take them meanwhile, and outside the service's forward ports.
async function freePortRun(count) {
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const base = 20001 + 2 * Math.floor(Math.random() * (6000 - count));
    if (base < FORWARD_PORTS.end && base + count > FORWARD_PORTS.first) continue;
    let free = true;
    for (let p = base; p < base + count && free; p += 1) free = await portFree(p);
    if (free) return base;
  }
  throw new Error('nessuna serie di porte libere');
}

// Starts `tessaro-sim` with `phones` phones in `home`, after ending any adb
// server of an earlier test; stop() ends the farm and the adb server again.
// `adbPort`: the server the phones announce themselves to (another "PC").
export async function startFarm({ phones = 8, home = tempDir(), args = [], adbPort = ADB_SERVER_PORT } = {}) {
  if (!TESSARO_SIM) throw new Error('TESSARO_SIM_BINARY non impostato');
  if (adbPort === ADB_SERVER_PORT) adbKillServer(home);
  const basePort = await freePortRun(2 * phones + 2);
  // The API takes the console port after the last phone, inside the same free run.
  const apiPort = basePort + 2 * phones - 1;
  const child = spawn(TESSARO_SIM, ['--phones', String(phones), '--base-port', String(basePort),
    '--api-port', String(apiPort), '--adb-port', String(adbPort),
    '--state-dir', path.join(home, 'farm'), ...args], {
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  await waitFor(() => {
    if (child.exitCode !== null) throw new Error(`tessaro-sim terminato: ${output}`);
    return output.includes('tessaro-sim ready');
  }, 60000).catch((e) => {
    child.kill('SIGKILL');
    throw new Error(`tessaro-sim non pronto: ${e.message}\n${output}`);
  });
  const apiUrl = `http://127.0.0.1:${apiPort}`;
  const api = async (method, route, body) => {
    const res = await fetch(`${apiUrl}${route}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status}`);
    return res.json();
  };
  return {
    home,
    apiUrl,
    output: () => output,
    api,
    async phones() {
      return (await api('GET', '/api/phones')).phones;
    },
    async phone(serial) {
      return api('GET', `/api/phones/${encodeURIComponent(serial)}`);
    },
    async controlLog(serial) {
      return (await api('GET', `/api/phones/${encodeURIComponent(serial)}/logs`)).control_log;
    },
    async clearLogs(serial) {
      return api('POST', `/api/phones/${encodeURIComponent(serial)}/clear_logs`);
    },
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
        await done;
        clearTimeout(timer);
      }
      adbKillServer(home, adbPort);
    },
  };
}

// Where browser tests leave screenshots for people to look at: beside the
// built service.
export function artifactDir() {
  const dir = path.join(TESSARO ? path.dirname(TESSARO) : os.tmpdir(), 'e2e-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
