// A phone opened in its native window from the dashboard, with a stand-in
// "scrcpy" on the service's search path that records its arguments and
// waits like a window: the card says where the video went, and "Riporta
// nella griglia" closes the window and brings the live tile back.
import { test, before, after } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor, tempDir } from './support/service.mjs';
import { openDashboard, liveSerials } from './support/dashboard.mjs';

let farm;
let service;
let browser;
let page;
let errors;
let serial;
const bin = tempDir('tessaro-scrcpy-');
const marker = path.join(bin, 'window.args');

before(async () => {
  fs.writeFileSync(path.join(bin, 'scrcpy'), [
    '#!/bin/sh',
    `out='${marker}'`,
    'printf "%s\\n" "$@" > "$out.tmp" && mv "$out.tmp" "$out"',
    'trap \'rm -f "$out"; exit 0\' TERM',
    'while :; do sleep 0.1; done',
    '',
  ].join('\n'), { mode: 0o755 });
  farm = await startFarm({ phones: 2 });
  service = await startService({
    home: farm.home,
    env: { ...FARM_SERVICE_ENV, PATH: `${bin}:${process.env.PATH}` },
  });
  browser = await launchBrowser();
  ({ page, errors } = await openDashboard(browser, service));
  [serial] = (await farm.phones()).map((p) => p.serial);
  await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
  fs.rmSync(bin, { recursive: true, force: true });
});

const tile = () => page.locator(`.tile[data-serial="${serial}"]`);

test('a phone goes to its native window and comes back to the grid', async () => {
  // The card's "⋯" menu offers the window once the service said it can open one.
  const item = page.locator(`.tile-menu[data-serial="${serial}"] [data-button="nativeWindow"]`);
  await waitFor(async () => {
    await tile().locator('[data-button="more"]').click();
    if (await item.count()) return true;
    await page.keyboard.press('Escape');
    return false;
  }, 10000);
  await item.click();
  await waitFor(async () => fs.existsSync(marker), 20000);
  const args = fs.readFileSync(marker, 'utf8').split('\n');
  assert.deepEqual(args.slice(0, 2), ['--serial', serial]);
  assert.ok(args.includes(`Tessaro - ${serial}`), args.join(' '));

  await waitFor(async () => (await tile().getAttribute('data-video')) === 'native', 15000);
  assert.match(await tile().locator('.overlay-text').textContent(), /finestra scrcpy/);
  const back = tile().locator('.overlay-action');
  assert.equal(await back.textContent(), 'Riporta nella griglia');

  await back.click();
  await waitFor(async () => !fs.existsSync(marker), 15000);
  await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
  assert.deepEqual(errors, []);
});
