// Driving a simulated phone from its tile: a click lands at the matching
// point of the phone's picture, and drag, wheel and typing reach the phone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, artifactDir, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, clientPointOf, colourCentre } from './support/dashboard.mjs';

// The colour of the ring the simulated phone draws where it was touched.
const MARKER_RGB = [255, 214, 0];

let farm;
let service;
let browser;
let page;
let errors;
let serial;
let relayMissing = false;

before(async () => {
  farm = await startFarm({ phones: 2 });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  // The input routes come with the input relay; a service without them
  // cannot be driven yet.
  relayMissing = (await fetch(`${service.url}/api/input/broadcast?enabled=false`, { method: 'POST' })).status === 404;
  ({ page, errors } = await openDashboard(browser, service));
  serial = (await farm.phones())[0].serial;
  await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
  await waitFor(async () => (await page.locator('#link').getAttribute('data-state')) === 'ws', 30000);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

// Control messages the phone received since `from` (an index into its log).
async function controlSince(from) {
  return (await farm.controlLog(serial)).slice(from).map((e) => e.text);
}

function parseTouch(text) {
  const m = text.match(/^touch (\w+) pointer=\S+ x=(-?\d+) y=(-?\d+) frame=(\d+)x(\d+)/);
  return m && { action: m[1], x: Number(m[2]), y: Number(m[3]), w: Number(m[4]), h: Number(m[5]) };
}

async function frameOf() {
  return page.evaluate((s) => window.tessaro.grid.tiles.get(s).frame, serial);
}

test('a click on the tile lands at the matching point of the phone\'s picture', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const targets = [[0.3, 0.6], [0.8, 0.15]].map(([fx, fy]) => [Math.round(fx * frame.width), Math.round(fy * frame.height)]);
  const screen = await page.locator(`.tile[data-serial="${serial}"] .screen`).elementHandle();
  for (const [x, y] of targets) {
    // Markers of earlier touches fade after a few seconds.
    await waitFor(async () => (await colourCentre(page, screen, MARKER_RGB)) === null, 20000, 250);
    const from = (await farm.controlLog(serial)).length;
    const p = await clientPointOf(page, serial, x, y);
    await page.mouse.click(p.cx, p.cy);
    const touches = await waitFor(async () => {
      const list = (await controlSince(from)).map(parseTouch).filter(Boolean);
      return list.some((e) => e.action === 'up') && list;
    }, 15000);
    const down = touches.find((e) => e.action === 'down');
    assert.ok(down, `no touch down in ${JSON.stringify(touches)}`);
    assert.equal(`${down.w}x${down.h}`, `${frame.width}x${frame.height}`, 'the frame size is the decoded picture\'s');
    // One screen pixel of the tile covers 1/scale picture pixels.
    const tolerance = Math.ceil(1 / p.scale);
    assert.ok(Math.abs(down.x - x) <= tolerance && Math.abs(down.y - y) <= tolerance, `down at ${down.x},${down.y}, clicked ${x},${y}`);

    // The phone draws a marker where it was touched, and the tile's video
    // shows it under the pointer.
    const box = await screen.boundingBox();
    const marker = await waitFor(() => colourCentre(page, screen, MARKER_RGB), 10000, 200);
    assert.ok(Math.hypot(marker.x - (p.cx - box.x), marker.y - (p.cy - box.y)) < 8,
      `marker at ${JSON.stringify(marker)}, clicked at ${p.cx - box.x},${p.cy - box.y}`);
    if (x === targets[0][0]) await page.screenshot({ path: path.join(artifactDir(), 'dashboard-tap-marker.png') });
  }
  assert.deepEqual(errors, []);
});

test('a drag is one touch down, moves along the way and the up at its end', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const from = (await farm.controlLog(serial)).length;
  const start = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height * 0.8));
  const end = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height * 0.3));
  await page.mouse.move(start.cx, start.cy);
  await page.mouse.down();
  await page.mouse.move(end.cx, end.cy, { steps: 8 });
  await page.mouse.up();
  const touches = await waitFor(async () => {
    const list = (await controlSince(from)).map(parseTouch).filter(Boolean);
    return list.some((e) => e.action === 'up') && list;
  }, 15000);
  const actions = touches.map((e) => e.action);
  assert.equal(actions[0], 'down');
  assert.equal(actions.at(-1), 'up');
  assert.ok(actions.slice(1, -1).length > 0 && actions.slice(1, -1).every((a) => a === 'move'), actions.join(' '));
  const ys = touches.map((e) => e.y);
  assert.ok(ys.every((y, i) => i === 0 || y <= ys[i - 1]), `the path goes up the screen: ${ys.join(' ')}`);
  assert.ok(Math.abs(touches.at(-1).y - Math.round(frame.height * 0.3)) <= Math.ceil(1 / end.scale));
  assert.deepEqual(errors, []);
});

test('the wheel over a screen scrolls the grid; with Alt it scrolls the phone under the pointer', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const from = (await farm.controlLog(serial)).length;
  const p = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height / 2));
  await page.mouse.move(p.cx, p.cy);
  await page.mouse.wheel(0, 100);
  await page.waitForTimeout(400);
  assert.equal((await controlSince(from)).filter((text) => text.startsWith('scroll ')).length, 0, 'a plain wheel is the grid\'s');
  await page.keyboard.down('Alt');
  await page.mouse.wheel(0, 100);
  await page.keyboard.up('Alt');
  const scroll = await waitFor(async () => (await controlSince(from)).find((text) => text.startsWith('scroll ')), 15000);
  const m = scroll.match(/frame=(\d+)x(\d+) hscroll=(\S+) vscroll=(\S+)/);
  assert.ok(m, scroll);
  assert.equal(`${m[1]}x${m[2]}`, `${frame.width}x${frame.height}`);
  assert.ok(Number(m[4]) < 0, `scrolling down is a negative vertical scroll: ${scroll}`);
  assert.deepEqual(errors, []);
});

test('typing on the hovered phone sends text and key codes', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const p = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height / 2));
  await page.mouse.move(p.cx, p.cy);
  const before = (await farm.phone(serial)).typed_text;
  await page.keyboard.type('ciao');
  await page.keyboard.press('Backspace');
  await page.keyboard.type('!');
  // Commands of one connection run in order, so the phone ends with "cia!".
  await waitFor(async () => (await farm.phone(serial)).typed_text === `${before}cia!`, 15000);
  const other = (await farm.phones())[1].serial;
  assert.equal((await farm.phone(other)).typed_text, '', 'the phone not under the pointer got nothing');
  assert.deepEqual(errors, []);
});

test('Enter and Space on a focused dashboard button press it and reach no phone', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const p = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height / 2));
  await page.mouse.move(p.cx, p.cy);
  const from = (await farm.controlLog(serial)).length;
  const typedBefore = (await farm.phone(serial)).typed_text;
  // A panel button the header shows (the others wait in its "⋯" menu).
  const logs = page.locator('.topbar > button.btn:not([hidden]):not(.overflow-more)').first();
  await logs.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press(' ');
  // A key the phone does get, sent after them, proves the channel carried everything before it.
  await logs.blur();
  // The panel the button opened and closed moved the grid under a still
  // pointer: point at the phone afresh where its screen is now.
  const again = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height / 2));
  await page.mouse.move(again.cx + 1, again.cy + 1);
  await waitFor(async () => /Tastiera e mouse/.test(await page.locator('#focus-hint').textContent()), 5000);
  await page.keyboard.press('Alt+KeyH');
  const keys = await waitFor(async () => {
    const list = (await controlSince(from)).filter((text) => text.startsWith('key '));
    return list.some((text) => text.startsWith('key up')) && list;
  }, 15000);
  assert.ok(keys.every((text) => text.includes('keycode=3 ')), keys.join(' | '));
  assert.equal((await farm.phone(serial)).typed_text, typedBefore, 'no space typed on the phone');
  assert.deepEqual(errors, []);
});

test('the right button is BACK, the middle button HOME, and Alt shortcuts send their keys', async (t) => {
  if (relayMissing) return t.skip('il servizio non ha ancora le rotte di input');
  const frame = await frameOf();
  const p = await clientPointOf(page, serial, Math.round(frame.width / 2), Math.round(frame.height / 2));
  const cases = [
    [() => page.mouse.click(p.cx, p.cy, { button: 'right' }), 4],
    [() => page.mouse.click(p.cx, p.cy, { button: 'middle' }), 3],
    [() => page.keyboard.press('Alt+KeyS'), 187],
    [() => page.keyboard.press('Alt+ArrowUp'), 24],
  ];
  for (const [act, keycode] of cases) {
    await page.mouse.move(p.cx, p.cy);
    const from = (await farm.controlLog(serial)).length;
    await act();
    const keys = await waitFor(async () => {
      const list = (await controlSince(from)).filter((text) => text.startsWith('key '));
      return list.some((text) => text.startsWith('key up')) && list;
    }, 15000);
    assert.ok(keys.every((text) => text.includes(`keycode=${keycode} `)), `${keycode}: ${keys.join(' | ')}`);
    // No touch goes with a button that means a key.
    assert.deepEqual((await controlSince(from)).filter((text) => text.startsWith('touch')), []);
  }
  assert.deepEqual(errors, []);
});
