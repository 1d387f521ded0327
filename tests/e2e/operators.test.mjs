// Two operators at once, each in a browser context of their own: each one's
// clicks land on the phone under their own pointer, even right after the
// other operator moved the service's focus to another phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, clientPointOf } from './support/dashboard.mjs';

let farm;
let service;
let browser;
let operators;  // [{ page, errors, serial }]

before(async () => {
  farm = await startFarm({ phones: 2 });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  const serials = (await farm.phones()).map((p) => p.serial);
  operators = [];
  for (const serial of serials) {
    // browser.newPage gives each dashboard its own context (cookies, storage).
    const { page, errors } = await openDashboard(browser, service, { width: 1200, height: 800 });
    operators.push({ page, errors, serial });
  }
  for (const { page } of operators) {
    await waitFor(async () => (await liveSerials(page)).length === serials.length, 60000);
    await waitFor(async () => (await page.locator('#link').getAttribute('data-state')) === 'ws', 30000);
  }
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

function parseTouch(text) {
  const m = text.match(/^touch (\w+) pointer=\S+ x=(-?\d+) y=(-?\d+) frame=(\d+)x(\d+)/);
  return m && { action: m[1], x: Number(m[2]), y: Number(m[3]) };
}

async function downsOf(serial) {
  return (await farm.controlLog(serial)).map((e) => parseTouch(e.text)).filter((t) => t?.action === 'down');
}

// The service's focus as the page last heard it in a devices push.
const pushedFocus = (page) => page.evaluate(() => window.tessaro.state.focused);

// Picture pixel (fx, fy) as fractions of the tile's frame.
async function pointOn(page, serial, fx, fy) {
  const frame = await page.evaluate((s) => window.tessaro.grid.tiles.get(s).frame, serial);
  const x = Math.round(fx * frame.width);
  const y = Math.round(fy * frame.height);
  return { x, y, ...(await clientPointOf(page, serial, x, y)) };
}

const near = (down, p) => Math.abs(down.x - p.x) <= Math.ceil(1 / p.scale) && Math.abs(down.y - p.y) <= Math.ceil(1 / p.scale);

test('each dashboard drives the phone under its own pointer', async () => {
  const [first, second] = operators;
  for (const { serial } of operators) await farm.clearLogs(serial);
  const clicks = { [first.serial]: [], [second.serial]: [] };
  const rounds = [[first, second, 0.2, 0.3], [second, first, 0.7, 0.4], [first, second, 0.4, 0.8], [second, first, 0.3, 0.6]];
  for (const [clicking, other, fx, fy] of rounds) {
    // The service's focus is the clicking operator's phone, and both pages
    // know it from the devices push...
    const here = await pointOn(clicking.page, clicking.serial, 0.5, 0.5);
    await clicking.page.mouse.move(1, 1);
    await clicking.page.mouse.move(here.cx, here.cy);
    for (const { page } of operators) await waitFor(async () => (await pushedFocus(page)) === clicking.serial, 10000);
    // ...then the other operator's pointer comes back onto their own phone,
    // which moves the service's focus there, and the clicking page clicks
    // before a push can tell it: its page sends no focus of its own first.
    const back = await pointOn(other.page, other.serial, 0.5, 0.5);
    await other.page.mouse.move(1, 1);
    await other.page.mouse.move(back.cx, back.cy);
    const p = await pointOn(clicking.page, clicking.serial, fx, fy);
    await clicking.page.mouse.click(p.cx, p.cy);
    clicks[clicking.serial].push(p);
    await waitFor(async () => (await pushedFocus(clicking.page)) === other.serial, 10000);
  }
  for (const { serial } of operators) {
    const downs = await waitFor(async () => {
      const list = await downsOf(serial);
      return list.length >= clicks[serial].length && list;
    }, 15000);
    assert.equal(downs.length, clicks[serial].length, `${serial}: ${JSON.stringify(downs)}`);
    clicks[serial].forEach((p, i) =>
      assert.ok(near(downs[i], p), `${serial}: down ${i} at ${downs[i].x},${downs[i].y}, clicked ${p.x},${p.y}`));
  }
  for (const op of operators) assert.deepEqual(op.errors, []);
});
