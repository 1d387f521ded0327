// The dashboard as the operator's workplace, against 8 simulated phones:
// one phone full screen at the zoom quality and back, its own quality
// changed live, the settings panel saving into config.json across a
// restart, the log panel's history and phone filter, and a drag that
// reorders every card in one request and one write of the order file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startService, launchBrowser, startFarm, FARM_SERVICE_ENV, waitFor, artifactDir } from './support/service.mjs';
import { openDashboard, liveSerials, reveal } from './support/dashboard.mjs';

const PHONES = 8;

let farm;
let service;
let browser;
let page;
let errors;
// Every request the page made: "METHOD /path?query".
let requests;

async function open() {
  const opened = await openDashboard(browser, service);
  opened.page.on('request', (r) => requests.push(`${r.method()} ${r.url().replace(service.url, '')}`));
  await waitFor(async () => (await liveSerials(opened.page)).length === PHONES, 90000);
  await waitFor(async () => (await opened.page.locator('#link').getAttribute('data-state')) === 'ws', 30000);
  return opened;
}

before(async () => {
  farm = await startFarm({ phones: PHONES });
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  browser = await launchBrowser();
  requests = [];
  ({ page, errors } = await open());
  await page.screenshot({ path: path.join(artifactDir(), 'workplace-grid.png') });
});

after(async () => {
  await browser?.close();
  await service?.stop();
  await farm?.stop();
});

// The options of the scrcpy servers the phone was asked to start, oldest
// first. The service derives the encoder's bit rate from size and rate, so
// size and frame rate tell the qualities apart.
async function serverStarts(serial) {
  const { logs } = await farm.phone(serial);
  return logs.shell_log
    .map((e) => e.command)
    .filter((c) => c.includes('com.genymobile.scrcpy.Server'))
    .map((c) => Object.fromEntries([...c.matchAll(/\b(max_size|max_fps|video_bit_rate)=(\d+)/g)].map((m) => [m[1], Number(m[2])])));
}

// The next server start after `count` earlier ones, once it has the wanted options.
async function nextStart(serial, count, want) {
  return waitFor(async () => {
    const starts = await serverStarts(serial);
    return starts.slice(count).find((o) => Object.entries(want).every(([k, v]) => o[k] === v));
  }, 30000);
}

const tile = (serial) => page.locator(`.tile[data-serial="${serial}"]`);

async function globalStream() {
  const res = await fetch(`${service.url}/api/settings`);
  return (await res.json()).stream;
}

test('full screen raises the phone to the zoom quality and Esc gives the grid quality back; a quality of its own stays', async () => {
  const [serial] = await liveSerials(page);
  const global = await globalStream();
  const atGlobal = { max_size: global.max_size, max_fps: global.max_fps };
  const zoom = { max_size: 720, max_fps: 15 };
  const overrides = () => {
    const file = path.join(service.home, '.tessaro', 'device_overrides.json');
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8'))[serial] : undefined;
  };
  await page.evaluate(() => {
    window.fullscreenEvents = [];
    for (const type of ['tessaro:fullscreen-open', 'tessaro:fullscreen-close']) {
      document.addEventListener(type, (ev) => window.fullscreenEvents.push({
        type, serial: ev.detail.serial, container: Boolean(ev.detail.container?.isConnected),
      }));
    }
  });
  const openView = async (want) => {
    const count = (await serverStarts(serial)).length;
    await tile(serial).locator('[data-button="expand"]').click();
    await nextStart(serial, count, want);
    await waitFor(async () => (await page.locator(`.tile[data-serial="${serial}"][data-video="live"]`).count()) === 1, 30000);
  };
  const closeView = async () => {
    await page.keyboard.press('Escape');
    await waitFor(async () => !(await page.locator('#phone-view').isVisible()), 5000);
  };

  let count = (await serverStarts(serial)).length;
  await openView(zoom);
  assert.equal(await page.locator('.tile:visible').count(), 1, 'only the phone in full screen is shown');
  // Keys go to this phone: its picture holds the focus, and the service's focus follows.
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.tile')?.dataset.serial), serial);
  await waitFor(async () => (await page.evaluate(() => window.tessaro.state.focused)) === serial, 10000);
  await page.screenshot({ path: path.join(artifactDir(), 'workplace-fullscreen.png') });

  // The view's own buttons press this phone's keys.
  const keysSince = async (from) => (await farm.controlLog(serial)).slice(from).map((e) => e.text).filter((t) => t.startsWith('key '));
  const buttons = [['back', 4], ['home', 3], ['recents', 187], ['volumeUp', 24], ['volumeDown', 25]];
  for (const [name, keycode] of buttons) {
    const from = (await farm.controlLog(serial)).length;
    await page.locator(`#phone-view [data-button="${name}"]`).click();
    const keys = await waitFor(async () => {
      const list = await keysSince(from);
      return list.some((t) => t.startsWith('key up')) && list;
    }, 10000);
    assert.ok(keys.every((t) => t.includes(`keycode=${keycode} `)), `${name}: ${keys.join(' | ')}`);
  }
  // Reboot asks first; a "no" sends nothing.
  page.once('dialog', (d) => d.dismiss());
  await page.locator('#phone-view [data-button="reboot"]').click();
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(!requests.some((r) => r.endsWith('/reboot')), 'no reboot after a "no"');
  count = (await serverStarts(serial)).length;
  await closeView();
  await nextStart(serial, count, atGlobal);
  assert.equal(overrides(), undefined, 'the zoom leaves no quality of its own');
  assert.equal(await page.locator('.tile:visible').count(), PHONES);
  assert.deepEqual(await page.evaluate(() => window.fullscreenEvents), [
    { type: 'tessaro:fullscreen-open', serial, container: true },
    { type: 'tessaro:fullscreen-close', serial, container: false },
  ]);
  // Escape closed the view; it was not sent to the phone as a key.
  const sent = await farm.controlLog(serial);
  assert.ok(!sent.some((e) => /keycode=111\b/.test(e.text)), JSON.stringify(sent.slice(-5)));

  // The operator's own quality for this phone outlives the view...
  await openView(zoom);
  count = (await serverStarts(serial)).length;
  const form = page.locator('.pv-quality');
  await form.locator('[name="max_size"]').fill('480');
  await form.locator('[name="max_fps"]').fill('10');
  await form.locator('[name="bit_rate"]').fill('300000');
  await form.locator('button[type="submit"]').click();
  await nextStart(serial, count, { max_size: 480, max_fps: 10 });
  count = (await serverStarts(serial)).length;
  await closeView();
  await new Promise((r) => setTimeout(r, 3000));
  assert.equal((await serverStarts(serial)).length, count, 'closing keeps the phone at its own quality');
  assert.deepEqual(overrides(), { max_size: 480, max_fps: 10, bit_rate: 300000 });

  // ...until "Qualità globale" gives it the settings' quality again.
  await openView(zoom);
  count = (await serverStarts(serial)).length;
  await page.locator('[data-action="global-quality"]').click();
  await nextStart(serial, count, atGlobal);
  assert.equal(overrides(), undefined);
  assert.equal(await form.locator('[name="max_size"]').inputValue(), String(global.max_size));
  await closeView();
  assert.deepEqual(errors, []);
});

test('the log panel shows the history, filters by phone and text, pauses, and saves JSON Lines', async () => {
  const serials = await liveSerials(page);
  const [one, other] = serials;
  await (await reveal(page, '#toggle-logs')).click();
  const rows = page.locator('#logs .log-row');
  // Lines logged before the page opened come from the history.
  await waitFor(async () => (await page.locator('#logs .log-message', { hasText: 'Stream attivo' }).count()) >= PHONES, 10000);
  await page.screenshot({ path: path.join(artifactDir(), 'workplace-logs.png') });

  await page.locator('#logs .log-phone').selectOption(one);
  const shownSerials = async () => rows.evaluateAll((els) => els.map((e) => e.dataset.serial ?? ''));
  const first = await shownSerials();
  assert.ok(first.length > 0 && first.every((s) => s === one), JSON.stringify(first));

  // Live lines: only this phone's reach the filtered list.
  const clientLine = (serial, message) => fetch(`${service.url}/api/client-log`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ level: 'warn', message, serial }),
  });
  await clientLine(other, 'riga di un altro telefono');
  await clientLine(one, 'riga di questo telefono');
  await waitFor(async () => (await page.locator('#logs .log-message', { hasText: 'riga di questo telefono' }).count()) === 1, 10000);
  assert.equal(await page.locator('#logs .log-message', { hasText: 'riga di un altro telefono' }).count(), 0);
  assert.ok((await shownSerials()).every((s) => s === one));

  // Text search on top of the phone filter.
  await page.locator('#logs .log-search').fill('questo telefono');
  await waitFor(async () => (await rows.count()) === 1, 5000);
  await page.locator('#logs .log-search').fill('');

  // Paused: new lines wait, and arrive in order on "Riprendi". The counter
  // counts every held line: on a loaded machine the service may log others
  // for the farm meanwhile.
  await page.locator('#logs .log-pause').click();
  await clientLine(one, 'riga in pausa');
  await waitFor(async () => /^[1-9]\d* nuove in attesa$/.test(await page.locator('#logs .log-count').textContent()), 10000);
  assert.equal(await page.locator('#logs .log-message', { hasText: 'riga in pausa' }).count(), 0);
  await page.locator('#logs .log-pause').click();
  await waitFor(async () => (await page.locator('#logs .log-message', { hasText: 'riga in pausa' }).count()) === 1, 10000);
  assert.equal(await page.locator('#logs .log-count').textContent(), '');

  // "Salva": every line the panel holds, whatever the filter, one JSON object a line.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#logs .log-save').click()]);
  assert.match(download.suggestedFilename(), /^tessaro-log-\d{8}-\d{6}\.jsonl$/);
  const lines = fs.readFileSync(await download.path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(lines.some((e) => e.serial === other && e.message.includes('riga di un altro telefono')));
  assert.ok(lines.every((e) => typeof e.ts === 'number' && typeof e.level === 'string' && 'serial' in e));
  await page.locator('#logs .log-phone').selectOption('');

  // The page's own failure reaches the service's log, and so this panel.
  await page.evaluate(() => setTimeout(() => { throw new Error('prova di errore della pagina'); }));
  await waitFor(async () => (await page.locator('#logs .log-message', { hasText: /^\[CLIENT\] Errore nella pagina: .*prova di errore della pagina/ }).count()) === 1, 10000);
  const thrown = errors.indexOf('prova di errore della pagina');
  assert.ok(thrown >= 0, JSON.stringify(errors));
  errors.splice(thrown, 1);
  await (await reveal(page, '#toggle-logs')).click();
  assert.deepEqual(errors, []);
});

async function records() {
  const res = await fetch(`${service.url}/api/devices`);
  return new Map((await res.json()).data.map((d) => [d.serial, d]));
}

const visibleSerials = () => page.locator('.tile:visible').evaluateAll((els) => els.map((e) => e.dataset.serial));

test('cards: tags edited in place, filter and selection by tag, played mark and its reset, sort by label, battery from the record', async () => {
  const [a, b, c] = await liveSerials(page);
  // A card without tags shows no tag row: its "⋯" menu edits them.
  const editTags = async (serial, text) => {
    await tile(serial).locator('[data-button="more"]').click();
    await page.locator(`.tile-menu[data-serial="${serial}"] [data-button="tags"]`).click();
    await tile(serial).locator('.tag-input').fill(text);
    await tile(serial).locator('.tag-input').press('Enter');
  };
  await editTags(a, 'scaffale 1, prova, prova');
  await editTags(b, 'prova');
  await waitFor(async () => {
    const r = await records();
    return JSON.stringify(r.get(a).tags) === '["scaffale 1","prova"]' && JSON.stringify(r.get(b).tags) === '["prova"]';
  }, 10000);
  await waitFor(async () => (await tile(a).locator('.tag').allTextContents()).join('|') === 'scaffale 1|prova', 5000);

  await (await reveal(page, '#tag-filter')).selectOption('scaffale 1');
  assert.deepEqual(await visibleSerials(), [a]);
  await (await reveal(page, '#tag-filter')).selectOption('');
  await page.locator('#search').fill('PROVA');
  assert.deepEqual((await visibleSerials()).sort(), [a, b].sort(), 'the search finds tags too');
  await page.locator('#search').fill('');

  // The page's own selection: the service's records stay unselected.
  await (await reveal(page, '#select-tag')).selectOption('prova');
  await waitFor(async () => {
    const chosen = await page.evaluate(() => window.tessaro.selectedSerials());
    return JSON.stringify(chosen.sort()) === JSON.stringify([a, b].sort());
  }, 10000);
  assert.ok([...(await records()).values()].every((d) => !d.selected));
  await page.locator('[data-select="none"]').click();

  // Played: the card's toggle, then the reset of every phone's mark.
  await tile(c).locator('[data-mark="played"]').click();
  await waitFor(async () => (await records()).get(c).played === true, 10000);
  await waitFor(async () => (await tile(c).locator('[data-mark="played"]').getAttribute('aria-pressed')) === 'true', 5000);
  page.once('dialog', (d) => d.accept());
  await (await reveal(page, '[data-reset="played"]')).click();
  await waitFor(async () => [...(await records()).values()].every((d) => !d.played), 10000);

  // Sort by label: the cards follow the names, numbers in their value order.
  // Labels typed on the cards themselves.
  const labels = { [a]: 'Telefono 10', [b]: 'Telefono 9', [c]: 'alfa' };
  for (const [serial, label] of Object.entries(labels)) {
    await tile(serial).locator('.tile-label').click();
    await tile(serial).locator('.label-input').fill(label);
    await tile(serial).locator('.label-input').press('Enter');
  }
  await waitFor(async () => {
    const r = await records();
    return Object.entries(labels).every(([serial, label]) => r.get(serial).label === label);
  }, 10000);
  // Esc leaves the label as it was.
  await tile(a).locator('.tile-label').click();
  await tile(a).locator('.label-input').fill('non salvare');
  await tile(a).locator('.label-input').press('Escape');
  assert.equal(await tile(a).locator('.tile-label').textContent(), 'Telefono 10');
  await (await reveal(page, '#sort')).selectOption('label');
  const collator = new Intl.Collator('it', { numeric: true, sensitivity: 'base' });
  const r = await records();
  const byName = [...r.values()].map((d) => [d.serial, d.display_name || d.serial]).sort((x, y) => collator.compare(x[1], y[1])).map(([s]) => s);
  const shown = await visibleSerials();
  assert.deepEqual(shown, byName);
  assert.ok(shown.indexOf(c) < shown.indexOf(b) && shown.indexOf(b) < shown.indexOf(a), JSON.stringify(shown));
  await (await reveal(page, '#sort')).selectOption('manual');

  // The battery on each card is what the record says.
  for (const [serial, d] of r) {
    const text = await tile(serial).locator('.battery').textContent();
    if (d.battery_level >= 0) assert.ok(text.startsWith(`${d.battery_level}%`), `${serial}: ${text}`);
    else assert.ok(!text.includes('%'), `${serial}: ${text}`);
    assert.equal(await tile(serial).locator('.battery').evaluate((el) => el.classList.contains('stale')), Boolean(d.battery_stale) || (d.battery_level < 0 && d.battery_temperature == null));
  }
  assert.deepEqual(errors, []);
});

test('a drag that reorders the 8 cards sends one order request and writes the order file once', async () => {
  const shown = await page.locator('.tile').evaluateAll((els) => els.map((e) => e.dataset.serial));
  assert.equal(shown.length, PHONES);
  const orderFile = 'device_order.json';
  let writes = 0;
  // A save replaces the file by a rename: one event with its name per write.
  const watcher = fs.watch(path.join(service.home, '.tessaro'), (event, name) => {
    if (name === orderFile) writes += 1;
  });
  const before = requests.length;
  try {
    // The last card onto the first: every card gets a new position.
    await tile(shown[PHONES - 1]).locator('.tile-head').dragTo(tile(shown[0]).locator('.tile-head'));
    const want = [shown[PHONES - 1], ...shown.slice(0, PHONES - 1)];
    await waitFor(async () => {
      const res = await fetch(`${service.url}/api/devices`);
      const devices = (await res.json()).data;
      const order = Object.fromEntries(devices.map((d) => [d.serial, d.order]));
      return want.every((s, i) => order[s] === i + 1);
    }, 10000);
    // Time for a save the service may put off.
    await new Promise((r) => setTimeout(r, 2500));
  } finally {
    watcher.close();
  }
  const orderRequests = requests.slice(before).filter((r) => /\/order\b/.test(r));
  assert.deepEqual(orderRequests, ['POST /api/devices/order']);
  assert.equal(writes, 1, 'writes of the order file');
  const saved = JSON.parse(fs.readFileSync(path.join(service.home, '.tessaro', orderFile), 'utf8'));
  assert.equal(saved[shown[PHONES - 1]], 1);
  assert.deepEqual(await page.locator('.tile').evaluateAll((els) => els.map((e) => e.dataset.serial)),
    [shown[PHONES - 1], ...shown.slice(0, PHONES - 1)]);
  assert.deepEqual(errors, []);
});

test('a setting changed in the panel lands in config.json, is exported, and survives a restart', async () => {
  await (await reveal(page, '#toggle-settings')).click();
  const panel = page.locator('#settings');
  await waitFor(async () => (await panel.locator('[name="stream.max_fps"]').inputValue()) !== '', 10000);
  await panel.locator('[name="stream.max_fps"]').fill('7');
  // Out of range: the page clamps as the service does.
  await panel.locator('[name="stream.max_size"]').fill('5000');
  await panel.locator('[name="grid_columns"]').fill('4');
  const bodies = [];
  const onRequest = (r) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/settings')) bodies.push(JSON.parse(r.postData()));
  };
  page.on('request', onRequest);
  await panel.locator('button[type="submit"]').click();
  // A value brought into its range says what it became.
  await waitFor(async () => (await panel.locator('.settings-status').textContent())
    === 'Impostazioni salvate · dimensione max video (px): 1920, il massimo', 10000);
  assert.equal(await panel.locator('[name="stream.max_size"]').inputValue(), '1920');
  page.off('request', onRequest);
  // Only what changed is sent: the run-at-login switch is left alone.
  assert.deepEqual(bodies, [{ grid_columns: 4, stream: { max_size: 1920, max_fps: 7 } }]);
  await page.screenshot({ path: path.join(artifactDir(), 'workplace-settings.png') });

  const configPath = path.join(service.home, '.tessaro', 'config.json');
  const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  assert.equal(config.stream.max_fps, 7);
  assert.equal(config.stream.max_size, 1920);
  assert.equal(config.grid_columns, 4);
  assert.equal(await (await reveal(page, '#columns')).inputValue(), '4', 'the grid follows the saved column count');

  const [download] = await Promise.all([page.waitForEvent('download'), panel.locator('[data-action="export"]').click()]);
  assert.match(download.suggestedFilename(), /^tessaro-config-\d{8}-\d{6}\.json$/);
  const exported = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(exported.settings.stream.max_fps, 7);
  assert.ok(!('ledger_sync_token' in exported.settings) && !('access_token' in exported.settings));
  assert.deepEqual(errors, []);
  await page.close();

  // A new service on the same folder, and a page loaded afresh.
  await service.stop();
  service = await startService({ home: farm.home, env: FARM_SERVICE_ENV });
  ({ page, errors } = await open());
  await (await reveal(page, '#toggle-settings')).click();
  await waitFor(async () => (await page.locator('#settings [name="stream.max_fps"]').inputValue()) === '7', 10000);
  assert.equal(await (await reveal(page, '#columns')).inputValue(), '4');
  assert.deepEqual(errors, []);
});
