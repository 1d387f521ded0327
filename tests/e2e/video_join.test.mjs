// A tile that joins its phone's video mid keyframe interval shows the
// phone's current screen at once. The farm's encoders make a keyframe only
// every 30 s: a tile out of view (keyframes only) misses a touch marker
// drawn on the phone, and once scrolled back it must show that marker where
// the phone's own screenshot has it, long before the next keyframe.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, artifactDir, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, watchStreams, pngPixels, colourCentreIn, reveal } from './support/dashboard.mjs';

const PHONES = 4;
const KEYFRAME_INTERVAL_S = 30;
// The simulator's touch marker (yellow ring), and where the test touches,
// as a fraction of the screen: away from the serial and clock at the top.
const MARKER_RGB = [255, 214, 0];
const TOUCH_AT = { x: 0.7, y: 0.75 };

let farm;
let service;
let browser;
let serials;

before(async () => {
  farm = await startFarm({ phones: PHONES, args: ['--keyframe-interval', String(KEYFRAME_INTERVAL_S)] });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  serials = (await farm.phones()).map((p) => p.serial);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

function adb(args, options = {}) {
  return execFileSync('adb', args, { env: { ...process.env, HOME: farm.home }, timeout: 20000, maxBuffer: 64 << 20, ...options });
}

// The centre of the marker-coloured pixels of a picture (or of `crop` in
// it), as a fraction of its width and height, or null.
function markerIn(pixels, crop = null) {
  const centre = colourCentreIn(pixels, MARKER_RGB, 60, crop);
  return !centre || centre.pixels < 4 ? null : { x: centre.x / centre.width, y: centre.y / centre.height, pixels: centre.pixels };
}

// The marker as the tile shows it on screen, as a fraction of the picture
// (the canvas letterboxes the picture: object-fit contain).
async function markerInTile(page, serial) {
  const canvas = page.locator(`.tile[data-serial="${serial}"] canvas`);
  const picture = await page.$eval(`.tile[data-serial="${serial}"] canvas`, (el) => {
    const r = el.getBoundingClientRect();
    const { width: w, height: h } = window.tessaro.grid.tiles.get(el.closest('.tile').dataset.serial).frame;
    const scale = Math.min(r.width / w, r.height / h);
    return { x: (r.width - w * scale) / 2, y: (r.height - h * scale) / 2, w: w * scale, h: h * scale, cssWidth: r.width };
  });
  if (!picture.w) return null;
  const pixels = await pngPixels(page, await canvas.screenshot());
  const ratio = pixels.width / picture.cssWidth;
  return markerIn(pixels, { x: picture.x * ratio, y: picture.y * ratio, w: picture.w * ratio, h: picture.h * ratio });
}

test('a tile scrolled back into view shows the phone\'s current screen at once', async (t) => {
  // One column in a short window: only the first tiles are in view.
  const { page, errors } = await openDashboard(browser, service, { width: 700, height: 600 });
  const opened = watchStreams(page);
  try {
    await (await reveal(page, '#columns')).fill('1');
    // Once every tile has a picture the grid's order stays put; the last
    // tile is then far below the window.
    await waitFor(async () => {
      const live = await liveSerials(page);
      return serials.every((s) => live.includes(s));
    }, 60000);
    const serial = await page.$$eval('.tile', (els) => els.map((e) => e.dataset.serial).filter(Boolean).at(-1));
    assert.ok(serials.includes(serial));
    const below = () => page.$eval(`.tile[data-serial="${serial}"]`, (el) => el.getBoundingClientRect().top > window.innerHeight);
    assert.ok(await below(), 'the last tile is out of view');
    const latest = () => opened.get(serial)?.at(-1);
    // Out of view, on keyframes only, with a keyframe shown.
    await waitFor(() => latest() === '?lite=1', 60000);
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);

    // A touch the lite tile cannot see: its marker comes in delta frames.
    const phone = await farm.phone(serial);
    const [dw, dh] = phone.display_size.split('x').map(Number);
    adb(['-s', serial, 'shell', 'input', 'tap', String(Math.round(TOUCH_AT.x * dw)), String(Math.round(TOUCH_AT.y * dh))]);
    await new Promise((r) => setTimeout(r, 1000));
    // (Not looked at here: a screenshot of the tile would scroll it into view.)
    assert.ok(await below() && latest() === '?lite=1', `still out of view on keyframes only: ${opened.get(serial)}`);

    const scrolled = Date.now();
    await page.locator(`.tile[data-serial="${serial}"]`).scrollIntoViewIfNeeded();
    // Bounded well below the keyframe interval, and within the marker's
    // life on the phone's screen.
    const shown = await waitFor(() => markerInTile(page, serial), 2200, 50);
    const elapsed = Date.now() - scrolled;
    t.diagnostic(`marker shown ${elapsed} ms after the scroll`);
    assert.equal(latest(), '', 'the tile in view takes every frame');

    // The phone's own screenshot has the marker at the same place.
    const screen = adb(['-s', serial, 'exec-out', 'screencap', '-p']);
    const real = markerIn(await pngPixels(page, screen));
    assert.ok(real, 'the phone\'s screenshot shows the marker');
    assert.ok(Math.abs(shown.x - real.x) < 0.04 && Math.abs(shown.y - real.y) < 0.04,
      `tile marker ${JSON.stringify(shown)} vs phone ${JSON.stringify(real)}`);
    await page.screenshot({ path: path.join(artifactDir(), 'video-join-scrolled-back.png') });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
