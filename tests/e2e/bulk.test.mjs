// Bulk actions in the dashboard: an APK dropped onto the page installs on
// every online phone while the panel's table follows each phone to "ok"; a
// file dropped onto one phone's card reaches that phone alone; the
// auto-click controls of the full-screen view pick a point on the picture
// and press it the chosen number of times.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials } from './support/dashboard.mjs';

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
  await waitFor(async () => (await liveSerials(page)).length === serials.length, 60000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

const tile = (serial) => page.locator(`.tile[data-serial="${serial}"]`);
const phoneLogs = (serial) => farm.api('GET', `/api/phones/${encodeURIComponent(serial)}/logs`);

// Drags a file of `size` bytes from "the desktop" and drops it on `selector`.
async function dropFile(selector, name, size) {
  await page.evaluate(({ selector, name, size }) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 31) % 251;
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], name, { type: 'application/octet-stream' }));
    const target = document.querySelector(selector);
    const at = target.getBoundingClientRect();
    const point = { clientX: at.left + at.width / 2, clientY: at.top + at.height / 2 };
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer, ...point }));
    }
  }, { selector, name, size });
}

test('an APK dropped on the page installs on every phone and each row goes to ok', async () => {
  // Every row's way through the states, as the page showed them.
  await page.evaluate(() => {
    window.bulkSeen = {};
    window.tessaro.onMessage('bulk_progress', (m) => {
      (window.bulkSeen[m.serial] ??= []).push(m.state);
    });
  });
  await dropFile('#grid', 'gioco.apk', 3 * 1024 * 1024);
  const panel = page.locator('#bulk');
  await panel.waitFor({ state: 'visible', timeout: 5000 });
  const rows = panel.locator('.bulk-table tbody tr');
  await waitFor(async () => (await rows.count()) === serials.length, 20000);
  await waitFor(async () => (await panel.locator('.bulk-table tbody tr[data-state="ok"]').count()) === serials.length, 60000);
  assert.deepEqual((await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.serial))).sort(), [...serials].sort());
  assert.deepEqual(await rows.locator('.state').allTextContents(), serials.map(() => 'ok'));
  assert.match(await panel.locator('.bulk-op').textContent(), /^Installazione APK: 3\/3 completati$/);
  await waitFor(async () => /gioco\.apk: 3\/3 ok/.test(await panel.locator('.bulk-upload-text').textContent()), 10000);
  assert.equal(await panel.locator('progress.bulk-upload').evaluate((p) => p.value), 1);
  for (const serial of serials) {
    assert.deepEqual(await page.evaluate((s) => window.bulkSeen[s], serial), ['queued', 'running', 'ok'], serial);
    const installed = (await phoneLogs(serial)).installed_packages;
    assert.equal(installed.length, 1, serial);
    assert.equal(installed[0].size, 3 * 1024 * 1024);
  }
  assert.deepEqual(errors, []);
});

test('a file dropped on one card is pushed to that phone only', async () => {
  const [chosen, ...others] = serials;
  await page.locator('#bulk .bulk-remote').fill('/sdcard/Download/');
  await dropFile(`.tile[data-serial="${chosen}"] .screen`, 'listino.pdf', 2048);
  const panel = page.locator('#bulk');
  await waitFor(async () => (await panel.locator('.bulk-op').textContent()) === 'Invio file: 1/1 completati', 20000);
  const rows = panel.locator('.bulk-table tbody tr');
  assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => [tr.dataset.serial, tr.dataset.state])), [[chosen, 'ok']]);
  // The stream's own server jar is among the pushes: only the user's count.
  const userPushes = async (serial) => (await phoneLogs(serial)).pushed_files.filter((f) => f.path.startsWith('/sdcard/'));
  const pushed = await userPushes(chosen);
  assert.equal(pushed.length, 1);
  assert.equal(pushed[0].path, '/sdcard/Download/listino.pdf', 'the file keeps its own name');
  for (const serial of others) assert.deepEqual(await userPushes(serial), [], serial);
  assert.deepEqual(errors, []);
});

test('auto-click controls in full screen press the picked point the chosen number of times', async () => {
  const serial = serials[1];
  await farm.api('POST', `/api/phones/${encodeURIComponent(serial)}/clear_logs`, {});
  await tile(serial).locator('[data-button="expand"]').click();
  const controls = page.locator(`.autoclick[data-serial="${serial}"]`);
  await controls.waitFor({ state: 'visible', timeout: 10000 });

  // Picked at the picture's centre: the phone's centre in its own pixels.
  await controls.locator('.ac-pick').click();
  await waitFor(async () => page.evaluate(() => document.body.classList.contains('autoclick-picking')), 5000);
  const picture = tile(serial).locator('canvas.video');
  const box = await picture.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const phone = (await farm.phones()).find((p) => p.serial === serial);
  const [width, height] = phone.display_size.split('x').map(Number);
  const x = Number(await controls.locator('.ac-x').inputValue());
  const y = Number(await controls.locator('.ac-y').inputValue());
  assert.ok(Math.abs(x - width / 2) <= 3, `x ${x} of ${width}`);
  assert.ok(Math.abs(y - height / 2) <= 3, `y ${y} of ${height}`);

  await controls.locator('.ac-interval').fill('200');
  await controls.locator('.ac-jitter').fill('4');
  await controls.locator('.ac-count').fill('3');
  await controls.locator('.ac-start').click();
  const presses = async () => (await phoneLogs(serial)).shell_log
    .map((e) => e.command.match(/^input swipe (\d+) (\d+) \1 \2 (\d+)$/)).filter(Boolean);
  await waitFor(async () => (await presses()).length === 3, 30000);
  for (const m of await presses()) {
    assert.ok(Math.abs(Number(m[1]) - x) <= 4 && Math.abs(Number(m[2]) - y) <= 4, m[0]);
  }
  // The picking press itself reached no phone.
  assert.equal((await phoneLogs(serial)).control_log.filter((e) => /touch/i.test(e.text)).length, 0);
  await waitFor(async () => (await controls.locator('.ac-state').textContent()) === 'fermo', 10000);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
});
