// Farm PCs on the dashboard: the local farm and two more "PCs", each an adb
// server of its own (`adb -a -P PORT nodaemon server`) with a simulated
// farm announcing to it, all live in one grid; each card of another PC's
// phone carries the PC's name, the header shows each PC's online/total and
// reachability, the PC filter shows one PC, and "Prova" in the settings
// reports a server's version and phone count.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { startService, startFarm, launchBrowser, waitFor, tempDir, FARM_SERVICE_ENV } from './support/service.mjs';
import { openDashboard, liveSerials } from './support/dashboard.mjs';

const PCS = [{ name: 'PC-2', port: 5038, phones: 2 }, { name: 'PC-3', port: 5039, phones: 2 }];

let local;
let service;
let browser;
const servers = new Map();
const farms = new Map();

async function startAdbServer(port) {
  const home = tempDir('tessaro-e2e-pc-');
  const child = spawn('adb', ['-a', '-P', String(port), 'nodaemon', 'server'], {
    env: { ...process.env, HOME: home, ADB_LOCAL_TRANSPORT_MAX_PORT: '5553' },
    stdio: 'ignore',
  });
  const listening = () => new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
  await waitFor(listening, 15000);
  return { home, child };
}

before(async () => {
  local = await startFarm({ phones: 2 });
  for (const pc of PCS) {
    servers.set(pc.name, await startAdbServer(pc.port));
    farms.set(pc.name, await startFarm({ phones: pc.phones, adbPort: pc.port }));
  }
  const adbServers = PCS.map((pc) => ({ name: pc.name, address: `127.0.0.1:${pc.port}` }));
  service = await startService({
    home: local.home,
    env: { ...FARM_SERVICE_ENV, TESSARO_ADB_EXTRA_PORTS: '', TESSARO_ADB_SERVERS: JSON.stringify(adbServers) },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await service?.stop();
  for (const farm of farms.values()) await farm.stop();
  for (const { child } of servers.values()) if (child.exitCode === null) child.kill('SIGKILL');
  await local?.stop();
});

async function expectedIds() {
  const ids = (await local.phones()).map((p) => p.serial);
  for (const pc of PCS) for (const p of await farms.get(pc.name).phones()) ids.push(`${pc.name}:${p.serial}`);
  return ids.sort();
}

test('the phones of every PC stream in one grid, with their PC on the card, the header and the filter', async () => {
  const { page, errors } = await openDashboard(browser, service);
  const ids = await expectedIds();
  await waitFor(async () => (await liveSerials(page)).length === ids.length, 60000);
  assert.deepEqual((await liveSerials(page)).sort(), ids);

  // The card of another PC's phone names its PC; a local one names none.
  await waitFor(async () => (await page.locator('.tile .tile-pc').count()) === 4, 10000);
  const badge = await page.locator(`.tile[data-serial="${ids.find((id) => id.startsWith('PC-3:'))}"] .tile-pc`).textContent();
  assert.equal(badge, 'PC-3');

  // The header: one chip per PC, the local one first, all reachable.
  const chips = page.locator('#pc-hosts .pc-chip');
  await waitFor(async () => (await chips.count()) === 3, 10000);
  assert.deepEqual(await chips.allTextContents(), ['Locale 2/2', 'PC-2 2/2', 'PC-3 2/2']);

  // The filter shows one PC, then all again.
  await page.selectOption('#pc-filter', 'PC-2');
  const visible = () => page.$$eval('.tile', (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.dataset.serial));
  await waitFor(async () => (await visible()).length === 2, 5000);
  assert.ok((await visible()).every((id) => id.startsWith('PC-2:')));
  await page.selectOption('#pc-filter', '');
  await waitFor(async () => (await visible()).length === ids.length, 5000);

  // PC-3's adb server ends: its chip turns unreachable and its cards say why,
  // while every other phone stays live.
  servers.get('PC-3').child.kill('SIGKILL');
  const pc3 = page.locator('#pc-hosts .pc-chip[data-pc="PC-3"]');
  await waitFor(async () => (await pc3.getAttribute('data-reachable')) === 'false', 10000);
  const pc3Card = page.locator(`.tile[data-serial="${ids.find((id) => id.startsWith('PC-3:'))}"]`);
  await waitFor(async () => (await pc3Card.textContent()).includes('PC PC-3 non raggiungibile'), 10000);
  const live = await liveSerials(page);
  for (const id of ids.filter((x) => !x.startsWith('PC-3:'))) assert.ok(live.includes(id), `${id} still live`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('"Prova" reports the adb server\'s version and phone count, or the error', async () => {
  const { page, errors, expectFailures } = await openDashboard(browser, service);
  await page.click('#toggle-settings');
  const panel = page.locator('.pc-panel');
  await panel.waitFor();
  await panel.locator('input[aria-label="Nome del PC"]').fill('PC-9');
  await panel.locator('input[aria-label="Indirizzo o utente@host"]').fill('127.0.0.1:5038');
  await panel.locator('button', { hasText: 'Prova' }).click();
  await waitFor(async () => (await panel.locator('.pc-result[role="status"]').textContent()).startsWith('Server adb'), 10000);
  assert.equal(await panel.locator('.pc-result[role="status"]').textContent(), 'Server adb versione 41, 2 telefoni');
  // A public address is refused before anything is tried.
  await panel.locator('input[aria-label="Indirizzo o utente@host"]').fill('203.0.113.7:5037');
  const refusedOnly = expectFailures((f) => f.url.endsWith('/api/pcs/test') && f.status === 422);
  await panel.locator('button', { hasText: 'Prova' }).click();
  await waitFor(async () => (await panel.locator('.pc-result[role="status"]').textContent()).startsWith('Errore'), 10000);
  assert.match(await panel.locator('.pc-result[role="status"]').textContent(), /rete privata/);
  refusedOnly();
  assert.deepEqual(errors, []);
  await page.close();
});
