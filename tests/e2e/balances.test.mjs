// The balances panel against the simulated farm: "Leggi tutti" moves the
// progress bar and fills the table (phone 1 through its Chrome page in the
// farm's real Chromium, phones 2 and 3 from their screen dumps), the
// snapshot downloads under its bookmakers' name; the ledger nicknames sync
// one by one and all together; and a played mark on a card stops that
// tile's stream until it is cleared.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, reveal } from './support/dashboard.mjs';

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../sim/fixtures/balances');

let farm;
let service;
let browser;
let page;
let errors;
let serials;

before(async () => {
  farm = await startFarm({ phones: 3, args: ['--fixtures', FIXTURES] });
  serials = (await farm.phones()).map((p) => p.serial);
  await farm.api('POST', `/api/phones/${serials[0]}/devtools`, { on: true });
  // One read at a time, each dump slowed down: the bar has steps to show.
  for (const serial of serials) {
    await farm.api('POST', `/api/phones/${serial}/slow_command`, { command: 'uiautomator', delay_ms: 1500 });
  }
  // The ledger site's accounts export, read when the service starts.
  fs.mkdirSync(path.join(farm.home, '.tessaro'), { recursive: true });
  fs.writeFileSync(path.join(farm.home, '.tessaro', 'ledger_accounts.csv'),
    'nickname,bookmaker,accountId\r\nBanco1,SNAI,acc-9\r\nAnna,Sisal,acc-3\r\n');
  service = await startService({ home: farm.home, env: { ...FARM_SERVICE_ENV, TESSARO_BALANCE_WORKERS: '1' } });
  browser = await launchBrowser();
  ({ page, errors } = await openDashboard(browser, service, { width: 1500, height: 900 }));
  await waitFor(async () => (await liveSerials(page)).length === serials.length, 60000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

test('"Leggi tutti" moves the progress bar and fills the table', async () => {
  await (await reveal(page, '#toggle-balances')).click();
  const panel = page.locator('#balances');
  assert.equal(await panel.isVisible(), true);
  // Every value the bar takes while the read runs.
  await page.evaluate(() => {
    const bar = document.querySelector('#balances progress');
    window.__barValues = [];
    new MutationObserver(() => window.__barValues.push(`${bar.value}/${bar.max}`)).observe(bar, { attributes: true });
  });
  await panel.locator('[data-read="all"]').click();
  const rows = panel.locator('.balances-table tbody tr');
  await waitFor(async () => (await panel.locator('.read-note').textContent()).includes('salvati'), 60000);
  const seen = await page.evaluate(() => window.__barValues);
  // It went up step by step: some phones done while others were still read.
  const done = seen.filter((v) => v.endsWith('/3')).map((v) => Number(v.split('/')[0]));
  assert.ok(done.some((d) => d > 0 && d < 3), `the bar showed no step between 0 and 3: ${seen}`);
  assert.equal(done.at(-1), 3);
  assert.deepEqual(done, [...done].sort((a, b) => a - b), `the bar went back: ${seen}`);

  assert.equal(await rows.count(), 3);
  // Rows in the service's device order; cells by serial.
  const cells = Object.fromEntries(await rows.evaluateAll((trs) =>
    trs.map((tr) => [tr.dataset.serial, [...tr.cells].slice(1, 4).map((td) => td.textContent)])));
  assert.deepEqual(cells, {
    [serials[0]]: ['SNAI', '—', '87,40 €'],             // the page in Chrome
    [serials[1]]: ['Sisal', 'giulia_r', '1.250,00 €'],  // "€ 1.250" on the page: the Sisal app's dump
    [serials[2]]: ['SNAI', `player_${serials[2].split('-')[1]}`, '1.234,56 €'],  // the built-in app screen
  });
  assert.match(await panel.locator('.read-note').textContent(), /3 saldi letti su 3, 3 salvati/);

  const download = page.waitForEvent('download');
  await panel.locator('[data-download="csv"]').click();
  const file = await download;
  const today = new Date();
  const ymd = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, '0')}-${String(today.getDate()).padStart(2, '0')}`;
  assert.equal(file.suggestedFilename(), `saldi_ledger_SISAL-SNAI_${ymd}.csv`);
  assert.deepEqual(errors, []);
});

test('a played mark stops that tile\'s stream until it is cleared', async () => {
  const serial = serials[1];
  const tile = page.locator(`.tile[data-serial="${serial}"]`);
  const record = async () => {
    const res = await fetch(`${service.url}/api/devices`);
    return (await res.json()).data.find((d) => d.serial === serial);
  };
  await tile.locator('[data-mark="played"]').click();
  await waitFor(async () => (await record()).played === true, 10000);
  await waitFor(async () => (await record()).streaming === false, 15000);
  await waitFor(async () => (await tile.getAttribute('data-video')) !== 'live', 15000);
  assert.equal(await tile.locator('[data-mark="played"]').getAttribute('aria-pressed'), 'true');
  // The other phones keep their video.
  assert.deepEqual((await liveSerials(page)).sort(), [serials[0], serials[2]].sort());
  // Still marked after further listings: the tracker copies the mark.
  await new Promise((r) => setTimeout(r, 2500));
  assert.equal((await record()).played, true);

  await tile.locator('[data-mark="played"]').click();
  await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
  assert.equal((await record()).played, false);
  assert.deepEqual(errors, []);
});

test('ledger nicknames sync one by one and all together', async () => {
  const res = await fetch(`${service.url}/api/devices/${serials[0]}/label?label=Banco1`, { method: 'POST' });
  assert.equal(res.status, 200);
  const panel = page.locator('#balances');
  if (await panel.isVisible()) await (await reveal(page, '#toggle-balances')).click();
  await (await reveal(page, '#toggle-balances')).click();
  const items = panel.locator('.ledger-list li');
  await waitFor(async () => (await items.count()) === 2, 10000);
  assert.deepEqual(await items.locator('.nick').allTextContents(), ['Anna', 'Banco1']);

  const banco = panel.locator('.ledger-list li[data-nickname="Banco1"]');
  await banco.locator('button').click();
  // No ledger address is set: the match is reported and nothing is sent.
  await waitFor(async () => (await banco.locator('.outcome').textContent()) !== '', 30000);
  assert.equal(await banco.locator('.outcome').textContent(), 'sincronizzato 87,40 € (snai, conto acc-9)');
  assert.match(await banco.locator('.outcome').getAttribute('class'), /\bok\b/);

  await panel.locator('[data-sync="all"]').click();
  await waitFor(async () => (await panel.locator('.balances-note:not(.read-note)').textContent()) === 'Sincronizzati 1/2', 30000);
  const anna = panel.locator('.ledger-list li[data-nickname="Anna"] .outcome');
  assert.equal(await anna.textContent(), 'Telefono non online');
  assert.match(await anna.getAttribute('class'), /\bko\b/);
  assert.deepEqual(errors, []);
});
