// The script panel: the catalogue by category, a script run on the
// selected phones with one result row per phone whose output expands, and
// a destructive script that runs only once the operator confirms.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor } from './support/service.mjs';
import { openDashboard, reveal } from './support/dashboard.mjs';

let farm;
let service;
let browser;
let page;
let errors;
let serials;

before(async () => {
  farm = await startFarm({ phones: 3 });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  ({ page, errors } = await openDashboard(browser, service, { width: 1500, height: 900 }));
  serials = (await farm.phones()).map((p) => p.serial);
  // The panel needs the phones' cards, not their video.
  await waitFor(async () => (await page.locator('.tile[data-serial]').count()) === serials.length, 60000)
    .catch((e) => { throw new Error(`${e.message}; page: ${errors.join('; ')}`); });
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

const tile = (serial) => page.locator(`.tile[data-serial="${serial}"]`);
const shellCommands = async (serial) =>
  (await farm.api('GET', `/api/phones/${encodeURIComponent(serial)}/logs`)).shell_log.map((e) => e.command);

test('a script runs on the selected phones and shows one row per phone', async () => {
  const chosen = [serials[0], serials[2]];
  for (const serial of chosen) await tile(serial).locator('label.check').click();
  await waitFor(async () => (await page.locator('#selection-count').textContent()) === '2 telefoni selezionati', 10000);

  await (await reveal(page, '#toggle-scripts')).click();
  const panel = page.locator('#scripts');
  await waitFor(async () => (await panel.locator('.script-cat').count()) === 6, 10000);
  assert.deepEqual(await panel.locator('.script-cat > summary').allTextContents(),
    ['Sblocco e schermo', 'Sistema', 'App', 'Rete', 'Test e diagnostica', 'Navigazione']);
  assert.equal(await panel.locator('.script-item').count(), 37);

  await panel.locator('[data-script="lingua_italiana"] .script-head').click();
  await panel.locator('[data-script="lingua_italiana"] button[type="submit"]').click();
  const rows = panel.locator('.script-results tbody tr');
  await waitFor(async () => (await rows.count()) === 2, 30000);
  // One row per selected phone, in the service's device table order.
  const table = (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data.map((d) => d.serial);
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.serial)), table.filter((s) => chosen.includes(s)));
  assert.deepEqual(await rows.locator('.script-msg').allTextContents(), ['Completato', 'Completato']);
  assert.match(await panel.locator('.script-summary').textContent(), /2\/2 riusciti/);

  const output = rows.nth(0).locator('.script-output');
  assert.equal(await output.isHidden(), true);
  await rows.nth(0).getByRole('button', { name: 'Output' }).click();
  assert.equal(await output.isVisible(), true);
  assert.equal(await output.textContent(), 'it-IT\nEurope/Rome');
  assert.deepEqual(errors, []);
});

test('a destructive script asks first and runs nothing when refused', async () => {
  const panel = page.locator('#scripts');
  await panel.locator('[data-script="svuota_dati_app"] .script-head').click();
  const form = panel.locator('[data-script="svuota_dati_app"] form');
  await form.locator('input[name="pacchetto"]').fill('it.snai.sportbet');
  await form.locator('select[name="target"]').selectOption('singolo');
  await form.locator('select[name="serial"]').selectOption(serials[1]);

  let asked = 0;
  const refuse = (dialog) => { asked++; dialog.dismiss(); };
  page.on('dialog', refuse);
  await form.locator('button[type="submit"]').click();
  await waitFor(() => asked === 1, 5000);
  page.off('dialog', refuse);
  assert.equal((await shellCommands(serials[1])).some((c) => c.startsWith('pm clear')), false);

  const accept = (dialog) => dialog.accept();
  page.on('dialog', accept);
  await form.locator('button[type="submit"]').click();
  const rows = panel.locator('.script-results tbody tr');
  await waitFor(async () => (await rows.count()) === 1 && (await rows.first().getAttribute('data-serial')) === serials[1], 30000);
  page.off('dialog', accept);
  assert.ok((await shellCommands(serials[1])).includes('pm clear it.snai.sportbet'));
  assert.deepEqual(errors, []);
});
