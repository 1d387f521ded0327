// Live video in the dashboard against an 8-phone simulated farm: every tile
// decodes a real picture, tiles reconnect when a phone's stream restarts,
// tiles out of view take keyframes only, and a lost phone is announced.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, artifactDir, waitFor } from './support/service.mjs';
import { openDashboard, liveSerials, pictureStats, watchStreams, reveal } from './support/dashboard.mjs';

const PHONES = 8;
let farm;
let service;
let browser;
let serials;

before(async () => {
  farm = await startFarm({ phones: PHONES });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  serials = (await farm.phones()).map((p) => p.serial);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

// The header's online / total counts are the service's own. (Compared with
// the service's list, not the farm's size: a developer's other farms on the
// same adb server would add phones.)
async function assertCountsMatchService(page) {
  await waitFor(async () => {
    const devices = (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data;
    const online = devices.filter((d) => d.status === 'online').length;
    return (await page.locator('#count-online').textContent()) === String(online) &&
      (await page.locator('#count-total').textContent()) === String(devices.length);
  }, 10000);
}

test('every phone of the farm shows a live decoded picture in its tile', async () => {
  const { page, errors } = await openDashboard(browser, service);
  try {
    await waitFor(async () => {
      const live = await liveSerials(page);
      return serials.every((s) => live.includes(s));
    }, 60000);
    // The column control puts the whole farm in one row.
    await (await reveal(page, '#columns')).fill(String(PHONES));
    await waitFor(async () => {
      const tops = await page.$$eval('.tile', (els) => els.slice(0, 8).map((e) => Math.round(e.getBoundingClientRect().top)));
      return new Set(tops).size === 1;
    }, 10000);
    await page.screenshot({ path: path.join(artifactDir(), 'dashboard-8-phones.png') });

    const phones = await farm.phones();
    for (const phone of phones) {
      const tile = page.locator(`.tile[data-serial="${phone.serial}"]`);
      // The picture on screen, not the DOM: a real frame has many colours.
      const stats = await pictureStats(page, await tile.locator('.screen').elementHandle());
      assert.ok(stats.colours > 16 && stats.stddev > 8, `${phone.serial}: picture looks blank ${JSON.stringify(stats)}`);
      // The decoded size keeps the phone's screen shape.
      const frame = await page.evaluate((s) => window.tessaro.grid.tiles.get(s).frame, phone.serial);
      const [dw, dh] = phone.display_size.split('x').map(Number);
      assert.ok(Math.abs(frame.width / frame.height - dw / dh) < 0.02, `${phone.serial}: ${frame.width}x${frame.height} vs ${phone.display_size}`);
      assert.equal(await tile.locator('.badge').textContent(), 'online');
      assert.equal(await tile.locator('.serial').textContent(), phone.serial);
    }
    await assertCountsMatchService(page);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a tile keeps decoding across a restart of its phone\'s server and reconnects after its session ends', async () => {
  const { page, errors } = await openDashboard(browser, service);
  const opened = watchStreams(page);
  try {
    const serial = serials[0];
    const screen = page.locator(`.tile[data-serial="${serial}"] .screen`);
    const picture = async () => (await screen.screenshot()).toString('base64');
    // The simulated phone draws a running clock: new frames change the picture.
    const pictureMoves = async () => {
      const first = await picture();
      await waitFor(async () => (await picture()) !== first, 30000, 250);
    };
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);

    // The server dies; the session starts a new one and the same connection
    // carries its video.
    const servers = (await farm.phone(serial)).scrcpy_servers;
    await farm.api('POST', `/api/phones/${serial}/kill_scrcpy`);
    await waitFor(async () => {
      const now = (await farm.phone(serial)).scrcpy_servers;
      return now.length > 0 && now.every((scid) => !servers.includes(scid));
    }, 60000);
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
    await pictureMoves();

    // The session ends: the service closes the video connection and the
    // video stays stopped; the tile opens a new connection once the
    // operator's start runs a new session.
    const connections = opened.get(serial).length;
    const stopped = await fetch(`${service.url}/api/stream/${serial}/stop`, { method: 'POST' });
    assert.equal(stopped.status, 200);
    await waitFor(async () => (await page.locator(`.tile[data-serial="${serial}"]`).getAttribute('data-video')) === 'stopped', 30000);
    const started = await fetch(`${service.url}/api/stream/${serial}/start`, { method: 'POST' });
    assert.equal(started.status, 200);
    await waitFor(() => opened.get(serial).length > connections, 60000);
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
    await pictureMoves();
    const stats = await pictureStats(page, await screen.elementHandle());
    assert.ok(stats.colours > 16 && stats.stddev > 8, `picture after the new session looks blank ${JSON.stringify(stats)}`);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('tiles out of view take keyframes only and full video once scrolled into view', async () => {
  // One column in a short window: only the first tiles are in view.
  const { page, errors } = await openDashboard(browser, service, { width: 700, height: 600 });
  const opened = watchStreams(page);
  try {
    await (await reveal(page, '#columns')).fill('1');
    // The farm's first and last cards in grid order.
    const order = await waitFor(async () => {
      const shown = await page.$$eval('.tile', (els) => els.map((e) => e.dataset.serial));
      const ours = shown.filter((s) => serials.includes(s));
      return ours.length === serials.length && ours;
    }, 30000);
    const first = order[0];
    const last = order.at(-1);
    const latest = (s) => opened.get(s)?.at(-1);
    await waitFor(() => latest(last) === '?lite=1', 60000);
    await waitFor(async () => (await liveSerials(page)).includes(last), 60000);
    await page.locator(`.tile[data-serial="${last}"]`).scrollIntoViewIfNeeded();
    await waitFor(() => latest(last) === '', 30000);
    await waitFor(() => latest(first) === '?lite=1', 30000);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a phone that goes away shows its status and reason, and a notice appears', async () => {
  const { page, errors } = await openDashboard(browser, service);
  try {
    const serial = serials.at(-1);
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
    await farm.api('POST', `/api/phones/${serial}/unplug`);
    const tile = page.locator(`.tile[data-serial="${serial}"]`);
    // Whatever the service makes of it, the card shows its status and reason.
    const record = await waitFor(async () => {
      const d = (await fetch(`${service.url}/api/devices`).then((r) => r.json())).data.find((x) => x.serial === serial);
      return d.status !== 'online' && d;
    }, 30000);
    await waitFor(async () => (await tile.getAttribute('data-status')) === record.status, 10000);
    assert.equal(await tile.getAttribute('data-video'), 'offline');
    if (record.error && record.error !== record.status) assert.match(await tile.locator('.overlay-text').textContent(), new RegExp(record.error));
    const name = await tile.locator('.tile-label').textContent();
    await waitFor(async () => (await page.locator('.toast').allTextContents()).some((t) => t.includes(name)), 10000);
    await assertCountsMatchService(page);
    await farm.api('POST', `/api/phones/${serial}/plug`);
    await waitFor(async () => (await liveSerials(page)).includes(serial), 60000);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
