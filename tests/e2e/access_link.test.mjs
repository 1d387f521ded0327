// "Accesso colleghi" on the PC itself: the token link for colleagues, its
// QR code and the copy button. The test's own network namespace gets a LAN
// interface with two addresses, as on a PC in an office network; a service
// started with --host 127.0.0.1 explains instead why colleagues cannot connect.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startService, launchBrowser, tempDir, waitFor, TESSARO } from './support/service.mjs';
import { openDashboard } from './support/dashboard.mjs';

// In the order the interface lists them.
const LAN = ['10.99.0.12', '10.99.0.7'];

let skipReason = null;
let lanService;
let localService;
let browser;
let token;

// A veth pair whose one end carries the LAN addresses; false when this
// network namespace cannot be changed (not root, or not a namespace of the
// test's own: the machine's network is never touched then).
function addLanInterface() {
  // A namespace of the test's own has loopback only (tests/own-network.sh).
  const interfaces = fs.readFileSync('/proc/net/dev', 'utf8').split('\n').slice(2).filter((l) => l.includes(':'));
  if (interfaces.length !== 1 || !interfaces[0].trim().startsWith('lo:')) return false;
  try {
    execFileSync('ip', ['link', 'add', 'tlan0', 'type', 'veth', 'peer', 'name', 'tlan1']);
    for (const address of LAN) execFileSync('ip', ['addr', 'add', `${address}/24`, 'dev', 'tlan0']);
    for (const end of ['tlan0', 'tlan1']) execFileSync('ip', ['link', 'set', end, 'up']);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  const dir = tempDir('tessaro-access-');
  if (!addLanInterface()) {
    skipReason = 'nessuna rete propria in cui aggiungere un\'interfaccia LAN';
    return;
  }
  lanService = await startService({});
  token = JSON.parse(fs.readFileSync(path.join(lanService.home, '.tessaro', 'config.json'), 'utf8')).access_token;
  assert.match(token, /^\S{16,}$/, 'a fresh configuration has an access token');
  // The loader widens a loopback host of the settings; the command line does not.
  const onlyHere = path.join(dir, 'tessaro-loopback.sh');
  fs.writeFileSync(onlyHere, `#!/bin/sh\nexec '${TESSARO}' "$@" --host 127.0.0.1\n`, { mode: 0o755 });
  localService = await startService({ binary: onlyHere });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const service of [lanService, localService]) {
    const code = await service?.stop();
    if (service) assert.equal(code, 0);
  }
});

async function openPanel(page) {
  const button = page.locator('#access-link');
  await button.waitFor({ state: 'visible', timeout: 10000 });
  assert.equal(await button.textContent(), 'Accesso colleghi');
  await button.click();
  await page.locator('#access-panel').waitFor({ state: 'visible' });
}

// Every module of the drawn code, read back from the canvas at its centre,
// against the code the vendored generator makes for `text`.
async function qrMismatches(page, text) {
  return page.evaluate(async (expected) => {
    const { qrModules, QUIET_ZONE } = await import('/static/js/qr_code.js');
    const canvas = document.querySelector('#access-panel canvas.access-qr');
    const modules = qrModules(expected);
    const scale = canvas.width / (modules.length + 2 * QUIET_ZONE);
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const darkAt = (x, y) => data[(y * canvas.width + x) * 4] < 128;
    let wrong = 0;
    modules.forEach((row, r) => row.forEach((dark, c) => {
      const x = Math.floor((c + QUIET_ZONE + 0.5) * scale);
      const y = Math.floor((r + QUIET_ZONE + 0.5) * scale);
      if (darkAt(x, y) !== dark) wrong += 1;
    }));
    // The quiet zone is white all round.
    for (let i = 0; i < canvas.width; i += 1) if (darkAt(i, 1) || darkAt(1, i)) wrong += 1;
    return { wrong, size: modules.length, shown: canvas.dataset.text, scaleIsWhole: Number.isInteger(scale) };
  }, text);
}

test('on the PC the panel offers each LAN address with the token, as text, QR code and clipboard copy', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, errors } = await openDashboard(browser, lanService);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: lanService.url });
  await openPanel(page);
  const links = LAN.map((a) => `http://${a}:${lanService.port}/?token=${token}`);

  const panel = page.locator('#access-panel');
  await page.waitForFunction(() => document.querySelector('#access-panel .access-url')?.value);
  assert.deepEqual(await panel.locator('.access-choice input').evaluateAll((els) => els.map((e) => e.value)), links);
  assert.equal(await panel.locator('.access-url').inputValue(), links[0]);
  // Focus moved into the panel, onto the chosen address.
  assert.equal(await page.evaluate(() => document.activeElement?.value), links[0]);
  let qr = await qrMismatches(page, links[0]);
  assert.equal(qr.shown, links[0]);
  assert.ok(qr.scaleIsWhole && qr.size >= 21, `a real QR code (${qr.size} modules)`);
  assert.equal(qr.wrong, 0, 'the canvas shows the code of the link, module by module');

  // The other address, by keyboard: the text and the code follow.
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction((l) => document.querySelector('#access-panel .access-url').value === l, links[1]);
  qr = await qrMismatches(page, links[1]);
  assert.equal(qr.shown, links[1]);
  assert.equal(qr.wrong, 0);

  await panel.getByRole('button', { name: 'Copia' }).click();
  await page.waitForFunction(() => document.querySelector('#access-panel .access-status').textContent.includes('copiato'));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), links[1]);

  await page.keyboard.press('Escape');
  await panel.waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'access-link', 'focus goes back to the button');
  assert.deepEqual(errors, []);
  await page.close();
});

test('without the clipboard the link is left selected for Ctrl+C', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, errors } = await openDashboard(browser, lanService, {
    prepare: (p) => p.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined });
      document.execCommand = () => false;
    }),
  });
  await openPanel(page);
  await page.waitForFunction(() => document.querySelector('#access-panel .access-url')?.value);
  await page.locator('#access-panel').getByRole('button', { name: 'Copia' }).click();
  await page.waitForFunction(() => document.querySelector('#access-panel .access-status').textContent.includes('Ctrl+C'));
  const selection = await page.evaluate(() => {
    const input = document.activeElement;
    return { cls: input.className, selected: input.value.slice(input.selectionStart, input.selectionEnd) };
  });
  assert.equal(selection.cls, 'access-url');
  assert.equal(selection.selected, `http://${LAN[0]}:${lanService.port}/?token=${token}`);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page that gets no links (a colleague\'s) shows no button', async (t) => {
  if (skipReason) return t.skip(skipReason);
  let answered = false;
  const { page, errors } = await openDashboard(browser, lanService, {
    // What the service answers a client on the network.
    prepare: (p) => p.route('**/api/server-info', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      delete body.access_urls;
      delete body.access_note;
      await route.fulfill({ response: res, json: body });
      answered = true;
    }),
  });
  await waitFor(() => answered, 10000);
  await page.waitForTimeout(500);
  assert.equal(await page.locator('#access-link').isVisible(), false);
  assert.equal(await page.locator('#access-panel').count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a service listening only on 127.0.0.1 says why colleagues cannot connect and how to change it', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, errors } = await openDashboard(browser, localService);
  await openPanel(page);
  const note = page.locator('#access-panel .access-note');
  await note.waitFor({ state: 'visible' });
  const text = await note.textContent();
  assert.match(text, /non possono collegarsi/);
  assert.match(text, /--host 0\.0\.0\.0/);
  assert.match(text, /"host": "0\.0\.0\.0"/);
  assert.equal(await page.locator('#access-panel .access-body').isVisible(), false, 'no link and no QR code');
  assert.equal(await page.evaluate(() => document.body.textContent.includes('token=')), false);
  await page.keyboard.press('Escape');
  await page.locator('#access-panel').waitFor({ state: 'hidden' });
  assert.deepEqual(errors, []);
  await page.close();
});
