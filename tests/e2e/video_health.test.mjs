// The dashboard tells the truth about video against a 2-phone simulated
// farm: a silent connection is declared dead and shows "disconnesso", pings
// keep a still picture alive without reaching the decoder, a frozen service
// shows as disconnected everywhere and recovers, a tile says why it has no
// video, and the restart buttons work.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor, tempDir, TESSARO } from './support/service.mjs';
import { openDashboard, liveSerials, watchStreams, reveal } from './support/dashboard.mjs';

let farm;
let service;
let browser;
let serials;

before(async () => {
  farm = await startFarm({ phones: 2 });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  serials = (await farm.phones()).map((p) => p.serial);
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

const tileOf = (page, serial) => page.locator(`.tile[data-serial="${serial}"]`);
const videoState = (page, serial) => tileOf(page, serial).getAttribute('data-video');
const allLive = async (page) => {
  const live = await liveSerials(page);
  return serials.every((s) => live.includes(s));
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const assertText = async (locator, text) => assert.equal((await locator.textContent()).trim(), text);

// The phone's running scrcpy servers have all been replaced by new ones.
async function serversReplaced(serial, before) {
  await waitFor(async () => {
    const now = (await farm.phone(serial)).scrcpy_servers;
    return now.length > 0 && now.every((id) => !before.includes(id));
  }, 60000);
}

test('pings keep a still picture alive without reaching the decoder; silence or a broken connection shows "disconnesso" until the picture is back', async () => {
  const serial = serials[0];
  // The phone's video connections pass through the test, which can hold
  // back frames, add text messages as the service would, or answer a new
  // connection itself and send nothing.
  const mode = { frames: true, hold: false };
  const routes = [];
  const { page, errors } = await openDashboard(browser, service, {
    prepare: (p) => p.routeWebSocket(new RegExp(`/ws/stream/${serial}`), (ws) => {
      routes.push(ws);
      if (mode.hold) return;
      const server = ws.connectToServer();
      server.onMessage((m) => { if (mode.frames || typeof m === 'string') ws.send(m); });
    }),
  });
  try {
    await waitFor(() => allLive(page), 60000);
    const screen = tileOf(page, serial).locator('.screen');
    const picture = async () => (await screen.screenshot()).toString('base64');

    // Text among the frames: the picture goes on, the decoder sees no error.
    const route = routes.at(-1);
    for (const text of ['{"type":"ping"}', 'not json', '{"type":"other"}', '[]']) route.send(text);
    const first = await picture();
    await waitFor(async () => (await picture()) !== first, 15000, 250);
    assert.equal(await page.evaluate((s) => window.tessaro.grid.tiles.get(s).decoderError, serial), '');

    // No frames but a ping every 2 s (a still screen): the tile stays live
    // on the same connection well past the silence limit.
    mode.frames = false;
    const pinger = setInterval(() => route.send('{"type":"ping"}'), 2000);
    const states = new Set();
    const until = Date.now() + 10000;
    while (Date.now() < until) {
      states.add(await videoState(page, serial));
      await sleep(250);
    }
    clearInterval(pinger);
    assert.deepEqual([...states], ['live']);
    assert.equal(routes.length, 1 + routes.indexOf(route));

    // Nothing at all: declared dead, said so, and a new connection is tried.
    await waitFor(async () => (await videoState(page, serial)) === 'disconnected', 15000);
    assert.equal(await tileOf(page, serial).locator('.overlay-text').textContent(), 'disconnesso');
    assert.equal(await tileOf(page, serial).locator('.video').evaluate((el) => getComputedStyle(el).visibility), 'hidden',
      'no frozen picture under "disconnesso"');
    mode.frames = true;
    await waitFor(() => routes.length > 1 + routes.indexOf(route), 15000);
    await waitFor(async () => (await videoState(page, serial)) === 'live', 30000);

    // The connection breaks; the next one opens but carries nothing: the
    // tile keeps saying "disconnesso" while it is connected again.
    mode.hold = true;
    const broken = routes.at(-1);
    await broken.close({ code: 1011, reason: 'guasto' });
    await waitFor(async () => (await videoState(page, serial)) === 'disconnected', 15000);
    assert.match(await tileOf(page, serial).locator('.overlay-detail').textContent(), /connessione interrotta \(guasto\)/);
    await waitFor(() => routes.length > 1 + routes.indexOf(broken), 15000);
    await sleep(1500);
    assert.equal(await videoState(page, serial), 'disconnected');
    // That silent one is given up too, and the one after it carries video.
    mode.hold = false;
    await waitFor(async () => (await videoState(page, serial)) === 'live', 30000);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the per-tile restart gives the phone a new server and the tile its picture back', async () => {
  const { page, errors } = await openDashboard(browser, service);
  const opened = watchStreams(page);
  try {
    const serial = serials[1];
    await waitFor(() => allLive(page), 60000);
    const servers = (await farm.phone(serial)).scrcpy_servers;
    const connections = opened.get(serial)?.length ?? 0;
    // The restart is in the card's "⋯" menu, with every other command.
    await tileOf(page, serial).locator('[data-button="more"]').click();
    await page.locator(`.tile-menu[data-serial="${serial}"] [data-button="restartVideo"]`).click();
    await serversReplaced(serial, servers);
    await waitFor(() => (opened.get(serial)?.length ?? 0) > connections, 30000);
    await waitFor(async () => (await videoState(page, serial)) === 'live', 60000);
    // The other phone was left alone.
    assert.equal(opened.get(serials[0])?.length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('"Ferma tutti i video" holds: no tile streams 10 s later; one tile\'s "Avvia video" brings back only that one; "Avvia tutti i video" the rest', async () => {
  const { page, errors } = await openDashboard(browser, service);
  const opened = watchStreams(page);
  try {
    await waitFor(() => allLive(page), 60000);
    const servers = Object.fromEntries(await Promise.all(serials.map(async (s) => [s, (await farm.phone(s)).scrcpy_servers])));
    const answered = (route) => page.waitForResponse((r) => r.url().endsWith(route) && r.request().method() === 'POST');
    const stopped = answered('/api/stream/stop-all');
    await (await reveal(page, '[data-streams="stop-all"]')).click();
    assert.equal((await stopped).status(), 200);
    // Past three passes of the service's supervisor, nothing came back.
    await sleep(10000);
    for (const s of serials) {
      assert.deepEqual((await farm.phone(s)).scrcpy_servers, [], `${s} has a video server again`);
      assert.equal(await videoState(page, s), 'stopped');
      await assertText(tileOf(page, s).locator('.overlay-text'), 'video fermato');
    }
    assert.deepEqual(await liveSerials(page), []);

    // One tile's own button: that phone only.
    const [first, second] = serials;
    const action = tileOf(page, first).locator('.overlay-action');
    assert.equal(await action.textContent(), 'Avvia video');
    await action.click();
    await serversReplaced(first, servers[first]);
    await waitFor(async () => (await videoState(page, first)) === 'live', 60000);
    await sleep(4000);
    assert.deepEqual((await farm.phone(second)).scrcpy_servers, []);
    assert.equal(await videoState(page, second), 'stopped');
    assert.deepEqual(await liveSerials(page), [first]);

    const started = answered('/api/stream/start-all');
    await (await reveal(page, '[data-streams="start-all"]')).click();
    assert.equal((await started).status(), 200);
    await serversReplaced(second, servers[second]);
    await waitFor(() => allLive(page), 60000);
    assert.ok(opened.get(second).length > 1);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('a page that cannot decode H.264 says so on every tile and opens no video connection', async () => {
  // Neither path: the page's WebCodecs and its Media Source (the fallback).
  const cases = [
    ['no WebCodecs, no Media Source', () => { delete globalThis.VideoDecoder; delete globalThis.MediaSource; },
      /manca WebCodecs e manca Media Source/],
    ['WebCodecs refuses H.264, Media Source too', () => {
      VideoDecoder.isConfigSupported = async (config) => ({ supported: false, config });
      MediaSource.isTypeSupported = () => false;
    }, /WebCodecs non decodifica H\.264 e Media Source non decodifica H\.264/],
  ];
  for (const [name, script, reason] of cases) {
    const { page, errors } = await openDashboard(browser, service, { prepare: (p) => p.addInitScript(script) });
    const opened = watchStreams(page);
    try {
      for (const s of serials) {
        await waitFor(async () => (await videoState(page, s)) === 'unsupported', 15000).catch(() => {
          throw new Error(`${name}: ${s} is not marked unsupported`);
        });
        assert.match(await tileOf(page, s).locator('.overlay-detail').textContent(), reason, name);
      }
      // Devices keep arriving; no video connection is tried meanwhile.
      await sleep(2000);
      assert.equal(opened.size, 0, name);
      assert.deepEqual(errors, [], name);
    } finally {
      await page.close();
    }
  }
});

test('a frozen service shows "disconnesso" in the header and on every tile, and all recovers when it runs again', async () => {
  const { page, errors, expectFailures } = await openDashboard(browser, service);
  try {
    await waitFor(() => allLive(page), 60000);
    await waitFor(async () => (await page.locator('#link').textContent()) === 'collegato', 15000);
    // While it is frozen, the page's requests and handshakes go unanswered.
    const endAllowance = expectFailures(() => true);
    process.kill(service.child.pid, 'SIGSTOP');
    try {
      await waitFor(async () => (await page.locator('#link').textContent()) === 'disconnesso', 15000);
      for (const s of serials) await waitFor(async () => (await videoState(page, s)) === 'disconnected', 15000);
    } finally {
      process.kill(service.child.pid, 'SIGCONT');
    }
    await waitFor(async () => (await page.locator('#link').textContent()) === 'collegato', 30000);
    await waitFor(() => allLive(page), 60000);
    endAllowance();
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('without the scrcpy-server file, the tiles say that the file is missing', async () => {
  // The program finds the server file beside itself: a copy of it alone in
  // a folder has none. It runs beside the first service on the same farm.
  const dir = tempDir('tessaro-no-server-');
  const binary = path.join(dir, 'tessaro');
  fs.copyFileSync(TESSARO, binary);
  fs.chmodSync(binary, 0o755);
  const bare = await startService({ env: FARM_SERVICE_ENV, binary });
  try {
    // The page opens after the service gave up, so it has only the device
    // records to go by, not the log line.
    await waitFor(async () => {
      const devices = (await fetch(`${bare.url}/api/devices`).then((r) => r.json())).data;
      return serials.every((s) => devices.find((d) => d.serial === s)?.error);
    }, 60000);
    const { page, errors } = await openDashboard(browser, bare);
    try {
      for (const s of serials) {
        await waitFor(async () => (await videoState(page, s)) === 'failed', 60000);
        assert.match(await tileOf(page, s).locator('.overlay-detail').textContent(), /scrcpy-server mancante/);
        assert.equal(await tileOf(page, s).locator('.overlay-action').isVisible(), true, 'the tile offers a restart');
      }
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  } finally {
    await bare.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
