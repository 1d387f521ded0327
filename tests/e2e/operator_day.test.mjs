// A day's work on a laptop (1366×768) and on a 4K screen (3840×2160), on
// one farm and one page: every panel leaves the grid two usable tiles, the
// bars keep to one line, Tab walks every control and Esc closes, keys reach
// a phone only under the pointer, every field is readable, no emoji, a
// dropped file keeps its name on the phone, and the full-screen view fills
// the window's height and turns with the phone. Screenshots of both sizes
// go to the artifact folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor, artifactDir } from './support/service.mjs';
import { openDashboard, liveSerials, reveal } from './support/dashboard.mjs';
import { pageChecks } from './support/workplace_checks.mjs';

let farm;
let service;
let browser;
let page;
let errors;
let serials;

const PHONES = 6;

before(async () => {
  farm = await startFarm({ phones: PHONES });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  ({ page, errors } = await openDashboard(browser, service, { width: 1366, height: 768 }));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}`);
  });
  serials = (await farm.phones()).map((p) => p.serial);
  await waitFor(async () => (await liveSerials(page)).length === serials.length, 90000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

const shot = (name) => page.screenshot({ path: path.join(artifactDir(), name) });
const phoneLogs = (serial) => farm.api('GET', `/api/phones/${encodeURIComponent(serial)}/logs`);
const typed = async () => Object.fromEntries(await Promise.all(serials.map(async (s) => [s, (await farm.phone(s)).typed_text])));
const keysSent = async () => (await Promise.all(serials.map(phoneLogs))).flatMap((l) => l.control_log.filter((e) => /^(key|text)/.test(e.text)));

test('1366×768: bars on one line, every panel beside two tiles, Tab, Esc, readable fields, no emoji', async () => {
  const checks = pageChecks(page);
  const bars = await checks.barHeights();
  assert.ok(bars.header <= 48 && bars.selection <= 44 && !bars.shifted, `bars one line each: ${JSON.stringify(bars)}`);
  assert.match(await page.locator('#focus-hint').textContent(), /^Tastiera: la pagina/);

  // Every panel of the dock, one at a time: the grid keeps two tiles of 140 px.
  const panels = await checks.everyPanel(async (name) => {
    if (name === 'scripts') await page.locator('#scripts .script-item').first().waitFor({ timeout: 10000 });
    if (name === 'bulk') await shot('operator-1366-bulk.png');
  });
  assert.ok(panels.length >= 6, `panels: ${panels.map((p) => p.name)}`);
  for (const p of panels) {
    assert.equal(p.open, 1, `${p.name}: one panel at a time`);
    assert.ok(p.rowTiles >= 2 && p.tileWidth >= 140, `${p.name}: ${p.rowTiles} tiles of ${p.tileWidth} px`);
    assert.ok(p.lowContrast.length === 0, `${p.name}: ${JSON.stringify(p.lowContrast)}`);
    assert.equal(p.expanded, 'true', `${p.name}: aria-expanded`);
    assert.equal(p.closedByEsc, true, `${p.name}: Esc closes it`);
  }
  assert.deepEqual(await checks.emoji(), [], 'no emoji code point in the page');
  assert.deepEqual(await checks.blankIcons(), [], 'every icon draws');

  // Tab from the top reaches every control of the bars and of a card, and no key reaches a phone.
  await page.mouse.move(5, 5);
  const before = await keysSent();
  const missed = await checks.tabWalk(`.tile[data-serial="${serials[0]}"]`);
  assert.deepEqual(missed, [], 'controls Tab never reached');
  assert.equal((await keysSent()).length, before.length, 'Tab and the keys of the walk reached no phone');
  assert.deepEqual(errors, []);
  await shot('operator-1366-grid.png');
});

test('1366×768: keys reach a phone only while the pointer is on its screen', async () => {
  const [target, ...others] = serials;
  await page.mouse.move(600, 10);
  await page.evaluate(() => document.activeElement?.blur());
  const start = await typed();
  await page.keyboard.type('xy');
  await page.waitForTimeout(500);
  assert.deepEqual(await typed(), start, 'keys with the pointer off every screen go nowhere');
  await page.locator(`.tile[data-serial="${target}"] .screen`).hover();
  await waitFor(async () => /Tastiera e mouse: .*\(puntatore sullo schermo\)/.test(await page.locator('#focus-hint').textContent()), 5000);
  await page.keyboard.type('q');
  await waitFor(async () => (await farm.phone(target)).typed_text === `${start[target]}q`, 10000);
  for (const s of others) assert.equal((await farm.phone(s)).typed_text, start[s], s);
  await page.mouse.move(600, 10);
  await page.keyboard.type('z');
  await page.waitForTimeout(500);
  assert.equal((await farm.phone(target)).typed_text, `${start[target]}q`, 'the pointer left: no more keys');
  assert.deepEqual(errors, []);
});

test('1366×768: Trasmissione with a selection reaches the leader and this page\'s selection only', async () => {
  const [lead, chosen, ...rest] = serials;
  await page.locator(`.tile[data-serial="${chosen}"] label.check`).click();
  await page.locator('label.switch').click();
  const start = await typed();
  await page.locator(`.tile[data-serial="${lead}"] .screen`).hover();
  await waitFor(async () => /^Guida: .* · i selezionati seguono/.test(await page.locator('#focus-hint').textContent()), 5000);
  assert.equal(await page.locator(`.tile[data-serial="${chosen}"]`).getAttribute('data-role'), 'follower');
  assert.equal(await page.locator(`.tile[data-serial="${rest[0]}"]`).getAttribute('data-role'), '');
  await page.keyboard.type('k');
  await waitFor(async () => (await farm.phone(chosen)).typed_text === `${start[chosen]}k`, 10000)
    .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify({ start, now: await typed(), lead, chosen })}`));
  assert.equal((await farm.phone(lead)).typed_text, `${start[lead]}k`);
  for (const s of rest) assert.equal((await farm.phone(s)).typed_text, start[s], `${s} is not in the selection`);
  // The service's own records stay unselected: another operator's actions are not scoped by this page.
  const records = (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data;
  assert.ok(records.every((d) => !d.selected));
  await page.mouse.move(600, 10);
  await page.locator('label.switch').click();
  await page.locator(`.tile[data-serial="${chosen}"] label.check`).click();
  assert.deepEqual(errors, []);
});

test('1366×768: a file dropped on the page keeps its name on every phone', async () => {
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['appunti del turno'], 'nota-ux.txt', { type: 'text/plain' }));
    const target = document.querySelector('#grid');
    for (const type of ['dragenter', 'dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }
  });
  const text = page.locator('#bulk .bulk-upload-text');
  await waitFor(async () => /nota-ux\.txt: 6\/6 ok → \/sdcard\/Download\/nota-ux\.txt/.test(await text.textContent()), 30000);
  for (const serial of serials) {
    const pushed = (await phoneLogs(serial)).pushed_files.filter((f) => f.path.startsWith('/sdcard/'));
    assert.deepEqual(pushed.map((f) => f.path), ['/sdcard/Download/nota-ux.txt'], serial);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dock').isHidden(), true);
  assert.deepEqual(errors, []);
});

test('1366×768: the full-screen view fills the window height and follows a rotation', async () => {
  const checks = pageChecks(page);
  const serial = serials[1];
  await page.locator(`.tile[data-serial="${serial}"] [data-button="expand"]`).click();
  const portrait = await checks.fullScreen(serial, 'portrait');
  assert.ok(portrait.height >= 0.8 * 768, `portrait ${JSON.stringify(portrait)}`);
  // The form shows what the running stream uses, read back from the service.
  await waitFor(async () => /in uso/.test(await page.locator('.pv-quality-note').textContent()), 10000);
  assert.equal(await page.locator('.pv-quality input[name="max_size"]').inputValue(), '720');
  await shot('operator-1366-fullscreen.png');
  await page.locator('.pv-btn[data-button="rotate"]').click();
  const landscape = await checks.fullScreen(serial, 'landscape');
  assert.ok(landscape.width > landscape.height && landscape.width >= 0.9 * landscape.room.width, `landscape ${JSON.stringify(landscape)}`);
  await shot('operator-1366-rotated.png');
  await page.locator('.pv-btn[data-button="rotate"]').click();
  await checks.fullScreen(serial, 'portrait');
  await page.keyboard.press('Escape');
  await waitFor(async () => !(await page.locator('body').evaluate((b) => b.classList.contains('has-fullscreen'))), 5000);
  assert.deepEqual(errors, []);
});

test('1366×768: compact cards draw name and status on the screen, and the choice stays in this browser', async () => {
  await (await reveal(page, '#compact')).click();
  const card = page.locator(`.tile[data-serial="${serials[0]}"]`);
  const head = await card.locator('.tile-head').boundingBox();
  const screen = await card.locator('.screen').boundingBox();
  assert.ok(head.y >= screen.y - 1 && head.y + head.height <= screen.y + screen.height, 'the name is drawn on the screen');
  assert.equal(await card.locator('.tile-meta').isHidden(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('tessaro.view.compact')), 'true');
  await page.mouse.move(600, 10);
  await page.waitForTimeout(300);
  await shot('operator-1366-compact.png');
  await (await reveal(page, '#compact')).click();
  assert.equal(await page.evaluate(() => localStorage.getItem('tessaro.view.compact')), 'false');
  assert.equal((await pageChecks(page).barHeights()).shifted, false, 'the bars start at their start');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
});

test('3840×2160: panels, fields and the full-screen view', async () => {
  await page.setViewportSize({ width: 3840, height: 2160 });
  const checks = pageChecks(page);
  const panels = await checks.everyPanel();
  for (const p of panels) {
    assert.ok(p.rowTiles >= 2 && p.tileWidth >= 140, `${p.name}: ${p.rowTiles} tiles of ${p.tileWidth} px`);
    assert.ok(p.lowContrast.length === 0, `${p.name}: ${JSON.stringify(p.lowContrast)}`);
    assert.equal(p.closedByEsc, true, p.name);
  }
  const bars = await checks.barHeights();
  assert.ok(bars.header <= 48 && bars.selection <= 44 && !bars.shifted, JSON.stringify(bars));
  await shot('operator-4k-grid.png');
  const serial = serials[2];
  await page.locator(`.tile[data-serial="${serial}"] [data-button="expand"]`).click();
  const view = await checks.fullScreen(serial, 'portrait');
  assert.ok(view.height >= 0.8 * 2160, JSON.stringify(view));
  await shot('operator-4k-fullscreen.png');
  await page.keyboard.press('Escape');
  assert.deepEqual(await checks.emoji(), []);
  assert.deepEqual(errors, []);
});
