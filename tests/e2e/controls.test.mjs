// The dashboard's farm controls against a simulated farm: the broadcast
// switch with its leading and following phones, and the macro recorder.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import assert from 'node:assert/strict';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, clientPointOf, reveal } from './support/dashboard.mjs';

let farm;
let service;
let browser;
let page;
let errors;
let lead;
let follower;
let relayMissing = false;

before(async () => {
  farm = await startFarm({ phones: 2 });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  relayMissing = (await fetch(`${service.url}/api/macros`)).status === 404;
  ({ page, errors } = await openDashboard(browser, service));
  [lead, follower] = (await farm.phones()).map((p) => p.serial);
  await waitFor(async () => {
    const live = await liveSerials(page);
    return live.includes(lead) && live.includes(follower);
  }, 60000);
  await waitFor(async () => (await page.locator('#link').getAttribute('data-state')) === 'ws', 30000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

const frameOf = (serial) => page.evaluate((s) => window.tessaro.grid.tiles.get(s).frame, serial);
const tile = (serial) => page.locator(`.tile[data-serial="${serial}"]`);

async function touchDowns(serial, from) {
  return (await farm.controlLog(serial)).slice(from)
    .map((e) => e.text.match(/^touch down pointer=\S+ x=(\d+) y=(\d+) frame=(\d+)x(\d+)/))
    .filter(Boolean)
    .map((m) => ({ x: Number(m[1]), y: Number(m[2]), w: Number(m[3]), h: Number(m[4]) }));
}

async function clickAt(serial, fx, fy) {
  const frame = await frameOf(serial);
  const x = Math.round(fx * frame.width);
  const y = Math.round(fy * frame.height);
  const p = await clientPointOf(page, serial, x, y);
  await page.mouse.click(p.cx, p.cy);
  return { x, y, frame };
}

test('with broadcast on, the phone under the pointer leads and every online phone follows its touch', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  await tile(lead).locator('.screen').hover();
  await page.locator('label.switch').click();
  await waitFor(async () => (await tile(lead).getAttribute('data-role')) === 'leader', 10000);
  assert.equal(await tile(follower).getAttribute('data-role'), 'follower');
  assert.equal(await tile(lead).locator('.role').textContent(), 'guida');
  assert.match(await page.locator('#focus-hint').textContent(), /Guida/);

  const fromLead = (await farm.controlLog(lead)).length;
  const fromFollower = (await farm.controlLog(follower)).length;
  const clicked = await clickAt(lead, 0.4, 0.7);
  const [leadDown] = await waitFor(async () => { const d = await touchDowns(lead, fromLead); return d.length && d; }, 15000);
  const [followDown] = await waitFor(async () => { const d = await touchDowns(follower, fromFollower); return d.length && d; }, 15000);
  assert.equal(`${leadDown.w}x${leadDown.h}`, `${clicked.frame.width}x${clicked.frame.height}`);
  // The follower gets the same place on its own picture.
  const followerFrame = await frameOf(follower);
  assert.equal(`${followDown.w}x${followDown.h}`, `${followerFrame.width}x${followerFrame.height}`);
  assert.ok(Math.abs(followDown.x / followDown.w - leadDown.x / leadDown.w) < 0.01, JSON.stringify({ leadDown, followDown }));
  assert.ok(Math.abs(followDown.y / followDown.h - leadDown.y / leadDown.h) < 0.01, JSON.stringify({ leadDown, followDown }));

  await page.locator('label.switch').click();
  await waitFor(async () => (await tile(lead).getAttribute('data-role')) === '', 10000);
  assert.equal(await tile(follower).getAttribute('data-role'), '');
  // Without broadcast only the phone under the pointer is touched.
  const before = (await farm.controlLog(follower)).length;
  const fromLead2 = (await farm.controlLog(lead)).length;
  await clickAt(lead, 0.5, 0.5);
  await waitFor(async () => (await touchDowns(lead, fromLead2)).length > 0, 15000);
  assert.deepEqual(await touchDowns(follower, before), []);
  assert.deepEqual(errors, []);
});

test('a macro recorded from the tile is listed, replays the same taps, and can be deleted', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di macro');
  await tile(lead).locator('.screen').hover();
  await (await reveal(page, '#toggle-macros')).click();
  const panel = page.locator('#macros');
  await panel.locator('.macro-record').click();
  await waitFor(async () => (await fetch(`${service.url}/api/macros`).then((r) => r.json())).recording === true, 10000);

  const from = (await farm.controlLog(lead)).length;
  await clickAt(lead, 0.25, 0.3);
  await clickAt(lead, 0.75, 0.6);
  const recorded = await waitFor(async () => { const d = await touchDowns(lead, from); return d.length === 2 && d; }, 15000);

  await panel.locator('.macro-name').fill('prova tocchi');
  await panel.locator('.macro-record').click();
  const item = panel.locator('.macro-list li[data-name="prova tocchi"]');
  await item.waitFor({ timeout: 10000 });

  const replayFrom = (await farm.controlLog(lead)).length;
  await item.locator('[data-op="replay"]').click();
  const replayed = await waitFor(async () => { const d = await touchDowns(lead, replayFrom); return d.length === 2 && d; }, 15000);
  for (const [i, r] of replayed.entries()) {
    const want = recorded[i];
    // Stored in the phone's own pixels and mapped back: a pixel of rounding either way.
    assert.ok(Math.abs(r.x / r.w - want.x / want.w) * want.w <= 2 && Math.abs(r.y / r.h - want.y / want.h) * want.h <= 2,
      `tap ${i}: replayed ${JSON.stringify(r)}, recorded ${JSON.stringify(want)}`);
  }

  await item.locator('[data-op="delete"]').click();
  await item.waitFor({ state: 'detached', timeout: 10000 });
  const listed = await fetch(`${service.url}/api/macros`).then((r) => r.json());
  assert.ok(!listed.macros.includes('prova tocchi'));
  assert.deepEqual(errors, []);
});

test('a card shows its label as text in its colour, and its box selects the phone', async () => {
  const post = (p) => fetch(`${service.url}${p}`, { method: 'POST' });
  const label = '<b>Banco</b> 1';
  await post(`/api/devices/${lead}/label?label=${encodeURIComponent(label)}`);
  await post(`/api/devices/${lead}/label-color?color=${encodeURIComponent('#e0584f')}`);
  const name = tile(lead).locator('.tile-label');
  await waitFor(async () => (await name.textContent()) === label, 10000);
  assert.equal(await name.locator('b').count(), 0, 'the label is text, not markup');
  assert.equal(await name.evaluate((el) => getComputedStyle(el).borderLeftColor), 'rgb(224, 88, 79)');

  // The selection is this dashboard's own: the service's records keep theirs.
  const selected = () => page.evaluate(() => window.tessaro.selectedSerials());
  const serviceSelected = async () =>
    (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data.filter((d) => d.selected).map((d) => d.serial);
  const box = tile(follower).locator('.tile-select');
  assert.match(await box.getAttribute('aria-label'), /^Seleziona /);
  await tile(follower).locator('label.check').click();
  await waitFor(async () => (await selected()).includes(follower), 10000);
  await waitFor(async () => (await page.locator('#selection-count').textContent()) === '1 telefono selezionato', 10000);
  assert.deepEqual(await serviceSelected(), []);
  await page.locator('[data-select="none"]').click();
  await waitFor(async () => !(await selected()).includes(follower), 10000);
  assert.equal(await box.isChecked(), false);
  assert.deepEqual(errors, []);
});

test('dragging a card onto another puts it in that place and saves the order', async () => {
  const orderOf = async () => {
    const devices = (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data;
    return Object.fromEntries(devices.map((d) => [d.serial, d.order]));
  };
  const shownBefore = async (a, b) => page.$$eval('.tile', (els, [x, y]) => {
    const serials = els.map((e) => e.dataset.serial);
    return serials.indexOf(x) < serials.indexOf(y);
  }, [a, b]);
  const [firstShown, secondShown] = (await shownBefore(lead, follower)) ? [lead, follower] : [follower, lead];
  await tile(secondShown).locator('.tile-head').dragTo(tile(firstShown).locator('.tile-head'));
  await waitFor(async () => {
    const order = await orderOf();
    return order[secondShown] > 0 && order[secondShown] < order[firstShown];
  }, 10000);
  assert.ok(await shownBefore(secondShown, firstShown));
  // The saved order holds for a page loaded afresh.
  await page.reload();
  await waitFor(async () => (await page.locator(`.tile[data-serial="${firstShown}"]`).count()) === 1, 30000);
  assert.ok(await shownBefore(secondShown, firstShown));
  assert.deepEqual(errors, []);
});

test('the screenshot button saves the phone\'s screen as a PNG file named after it', async () => {
  const download = page.waitForEvent('download', { timeout: 30000 });
  await tile(lead).locator('[data-button="screenshot"]').click();
  const file = await download;
  assert.match(file.suggestedFilename(), new RegExp(`^screenshot-${lead}-.*\\.png$`));
  const bytes = fs.readFileSync(await file.path());
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.deepEqual(errors, []);
});
