// The dashboard from a colleague's PC: the service (bound to 0.0.0.0, with a
// simulated farm) runs in one network namespace and Chromium in another,
// joined by a veth pair, so the page comes over plain HTTP from a LAN address
// and is no secure context. The token link logs it in, a reload keeps it
// logged in, the tiles show live video, and the token stays out of the logs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { TESSARO, TESSARO_SIM, FARM_SERVICE_ENV, tempDir, waitFor } from './support/service.mjs';
import { liveSerials, pngPixels } from './support/dashboard.mjs';

const PHONES = 2;
const id = (process.pid % 200) + 20;
const SERVICE_NS = `tessaro-svc-${id}`;
const PC_NS = `tessaro-pc-${id}`;
const SERVICE_IP = `10.233.${id}.1`;
const PC_IP = `10.233.${id}.2`;

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: 20000 }).toString();

// Every process still running in a namespace of this test: the service,
// the farm, the adb server they started and Chromium's crash handlers.
function killNamespaceProcesses(ns) {
  let pids = [];
  try {
    pids = ip('netns', 'pids', ns).split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return;
  }
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

function removeNamespaces() {
  for (const ns of [SERVICE_NS, PC_NS]) {
    killNamespaceProcesses(ns);
    try {
      ip('netns', 'del', ns);
    } catch {
      // not there
    }
  }
}

// The two hosts, or the reason they cannot be made here.
function makeHosts() {
  removeNamespaces();
  try {
    ip('netns', 'add', SERVICE_NS);
  } catch (e) {
    return `network namespaces not available here (${String(e.stderr ?? e.message).trim()})`;
  }
  ip('netns', 'add', PC_NS);
  const svcLink = `tsv${id}`;
  const pcLink = `tpc${id}`;
  ip('link', 'add', svcLink, 'netns', SERVICE_NS, 'type', 'veth', 'peer', 'name', pcLink, 'netns', PC_NS);
  for (const [ns, link, addr] of [[SERVICE_NS, svcLink, SERVICE_IP], [PC_NS, pcLink, PC_IP]]) {
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    ip('-n', ns, 'addr', 'add', `${addr}/24`, 'dev', link);
    ip('-n', ns, 'link', 'set', link, 'up');
  }
  return null;
}

function inNamespace(ns, program, args, env) {
  const child = spawn('ip', ['netns', 'exec', ns, program, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  return { child, output: () => output };
}

// HTTP status of a URL as seen from inside a namespace.
function statusFrom(ns, url) {
  return execFileSync('ip', ['netns', 'exec', ns, 'curl', '-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '5', url],
    { timeout: 10000 }).toString().trim();
}

function chromiumPath() {
  if (process.env.TESSARO_CHROMIUM) return process.env.TESSARO_CHROMIUM;
  return execFileSync('which', ['chromium']).toString().trim();
}

// Namespaces outlive this process unless removed: also when a hook never ends.
process.on('exit', removeNamespaces);

let skipReason = null;
let home;
let farm;
let service;
let browser;
let port;
let token;
const consoleErrors = [];

before(async () => {
  skipReason = makeHosts();
  if (skipReason) return;
  home = tempDir('tessaro-remote-');
  const env = { ...process.env, HOME: home };
  farm = inNamespace(SERVICE_NS, TESSARO_SIM, ['--phones', String(PHONES), '--base-port', '20001',
    '--api-port', String(20001 + 2 * PHONES + 1), '--adb-port', '5037', '--state-dir', path.join(home, 'farm')], env);
  await waitFor(() => {
    if (farm.child.exitCode !== null) throw new Error(`tessaro-sim terminato: ${farm.output()}`);
    return farm.output().includes('tessaro-sim ready');
  }, 60000);
  service = inNamespace(SERVICE_NS, TESSARO, ['--browser', '--host', '0.0.0.0'],
    { ...env, ...FARM_SERVICE_ENV, TESSARO_PORT: '8470', TESSARO_BROWSER: 'none', DISPLAY: '', WAYLAND_DISPLAY: '' });
  const logPath = path.join(home, '.tessaro', 'tessaro.log');
  port = await waitFor(() => {
    if (service.child.signalCode) throw new Error(`tessaro terminato (${service.child.signalCode})`);
    if (service.child.exitCode !== null) throw new Error(`tessaro terminato: ${service.output()}`);
    const m = fs.existsSync(logPath) && fs.readFileSync(logPath, 'utf8').match(/URL finale: http:\/\/[^:]+:(\d+)/);
    // Any answer will do (without the token it is a refusal): the service listens on the LAN side.
    return m && statusFrom(PC_NS, `http://${SERVICE_IP}:${m[1]}/api/version`) !== '000' ? Number(m[1]) : null;
  }, 60000).catch((e) => {
    throw new Error(`il servizio non risponde dall'altro host: ${e.message}\n${service.output()}`);
  });
  token = JSON.parse(fs.readFileSync(path.join(home, '.tessaro', 'config.json'), 'utf8')).access_token;
  // Chromium starts through a wrapper that puts it on the second host.
  const wrapper = path.join(home, 'chromium-on-pc.sh');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${PC_NS} ${chromiumPath()} "$@"\n`, { mode: 0o755 });
  browser = await chromium.launch({
    executablePath: wrapper,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

// The service's run logs: tessaro.log, then the session logs, oldest first.
function runLogFiles() {
  const logDir = path.join(home, '.tessaro', 'logs');
  const sessions = fs.existsSync(logDir) ? fs.readdirSync(logDir).sort() : [];
  return [path.join(home, '.tessaro', 'tessaro.log'), ...sessions.map((f) => path.join(logDir, f))];
}

// What a run that saw no video needs to be read from a CI log alone: each
// tile's state and overlay, the records as the page gets them, the page's
// console errors and the service's last log lines.
async function whatTheTilesShow(page, base) {
  const tiles = await page.$$eval('.tile', (els) => els.map((e) =>
    `${e.dataset.serial}: status ${e.dataset.status}, video ${e.dataset.video}, "${e.querySelector('.overlay')?.innerText ?? ''}"`));
  const devices = await page.evaluate((url) => fetch(url).then((r) => r.text()), `${base}/api/devices`).catch((e) => String(e));
  // The newest run log is this run's session log (tessaro.log before it has one).
  const log = fs.readFileSync(runLogFiles().at(-1), 'utf8').split('\n').slice(-40);
  return [`tiles: ${tiles.join('; ') || 'none'}`, `/api/devices: ${devices.slice(0, 3000)}`,
    `page console: ${consoleErrors.join('; ') || 'nothing'}`, 'service log:', ...log].join('\n');
}

async function stopService() {
  if (!service) return null;
  // A child killed by a signal has no exit code, only its signal.
  if (service.child.exitCode !== null || service.child.signalCode !== null) return service.child.exitCode;
  const done = new Promise((r) => service.child.once('exit', (code) => r(code)));
  service.child.kill('SIGINT');
  const timer = setTimeout(() => service.child.kill('SIGKILL'), 20000);
  const code = await done;
  clearTimeout(timer);
  return code;
}

after(async () => {
  await browser?.close().catch(() => {});
  await stopService();
  farm?.child.kill('SIGTERM');
  removeNamespaces();
});

test('a colleague opens the token link over plain HTTP and sees live video', async (t) => {
  if (skipReason) {
    t.skip(skipReason);
    return;
  }
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  const errors = [];
  const refused = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') consoleErrors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`);
  });
  const base = `http://${SERVICE_IP}:${port}`;

  const response = await page.goto(`${base}/?token=${token}`);
  assert.equal(response.status(), 200);
  assert.equal(page.url(), `${base}/`, 'the token leaves the address bar');
  assert.equal(await page.evaluate(() => isSecureContext), false);
  assert.equal(await page.evaluate(() => typeof VideoDecoder), 'undefined', 'no WebCodecs outside a secure context');
  assert.equal(await page.evaluate(() => import('/static/js/video_path.js').then((m) => m.pickVideoPath())), 'mse');

  const reloaded = await page.reload();
  assert.equal(reloaded.status(), 200, 'the cookie keeps the page logged in');

  const serials = await waitFor(async () => {
    const live = await liveSerials(page);
    return live.length >= PHONES ? live : null;
  }, 60000).catch(async (e) => {
    throw new Error(`${e.message}: nessun video dal telefono\n${await whatTheTilesShow(page, base)}`);
  });
  for (const serial of serials) {
    const screen = page.locator(`.tile[data-serial="${serial}"] .screen`);
    const first = (await pngPixels(page, await screen.screenshot())).data;
    const colours = new Set();
    for (let i = 0; i < first.length && colours.size < 100; i += 4) colours.add((first[i] << 16) | (first[i + 1] << 8) | first[i + 2]);
    assert.ok(colours.size > 16, `${serial}: the picture looks blank`);
    await new Promise((r) => setTimeout(r, 2000));
    const second = (await pngPixels(page, await screen.screenshot())).data;
    assert.equal(second.length, first.length);
    let changed = 0;
    for (let i = 0; i < first.length; i += 1) if (first[i] !== second[i]) changed += 1;
    assert.ok(changed > 0, `${serial}: the picture did not change in 2 s`);
    const frame = await page.evaluate((s) => window.tessaro.grid.tiles.get(s).frame, serial);
    assert.ok(frame.width > 0 && frame.height > 0, `${serial}: the tile knows the picture size`);
  }
  await page.close();

  assert.deepEqual(refused, [], 'no request of the page was refused');
  assert.deepEqual(errors, []);
  // The run logs are complete once the service has ended.
  assert.equal(await stopService(), 0, 'the service ends with status 0');
  for (const file of runLogFiles()) {
    if (fs.statSync(file).isFile()) assert.ok(!fs.readFileSync(file, 'utf8').includes(token), `the token is in ${file}`);
  }
  assert.ok(!service.output().includes(token), 'the token is in the service output');
});
