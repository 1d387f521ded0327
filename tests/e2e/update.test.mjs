// Self-update from the dashboard, for real: a packaged copy of the service
// checks a manifest on an HTTPS server of the test (its own CA, which the
// service is told to trust), downloads a stand-in installer with the bar up
// to 100, installs and restarts; the page shows the service going away and
// coming back, and then the outcome the restarted service reports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { startService, launchBrowser, waitFor, tempDir, TESSARO } from './support/service.mjs';
import { openDashboard, reveal } from './support/dashboard.mjs';

const NEW_VERSION = '0.1.110';

let root;
let server;
let service;
let browser;
let files = {};
const leftovers = [];

// A test CA and a server certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const ossl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ossl('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Tessaro e2e CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', `${dir}/ca.key`, '-out', `${dir}/ca.pem`);
  ossl('req', '-new', ...ec, '-subj', '/CN=127.0.0.1', '-keyout', `${dir}/server.key`, '-out', `${dir}/server.csr`);
  fs.writeFileSync(`${dir}/ext.cnf`, 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  ossl('x509', '-req', '-in', `${dir}/server.csr`, '-CA', `${dir}/ca.pem`, '-CAkey', `${dir}/ca.key`, '-CAcreateserial',
    '-days', '2', '-extfile', `${dir}/ext.cnf`, '-out', `${dir}/server.pem`);
}

// A process that is not our child: gone, or a zombie nobody reaps.
function ended(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
  } catch {
    return true;
  }
}

before(async () => {
  root = tempDir('tessaro-e2e-update-');
  for (const d of ['app', 'home', 'tmp', 'bin', 'certs']) fs.mkdirSync(path.join(root, d));
  makeCertificates(path.join(root, 'certs'));
  // A packaged copy: the hand-over starts it again from its own path.
  fs.copyFileSync(TESSARO, path.join(root, 'app', 'tessaro'));
  fs.chmodSync(path.join(root, 'app', 'tessaro'), 0o755);
  fs.symlinkSync(path.resolve(import.meta.dirname, '../../static'), path.join(root, 'app', 'static'));
  // Only what the hand-over needs on the search path (and no adb).
  for (const tool of ['bash', 'nohup', 'chmod', 'rm', 'sleep']) fs.symlinkSync(`/usr/bin/${tool}`, path.join(root, 'bin', tool));

  server = https.createServer({
    key: fs.readFileSync(path.join(root, 'certs', 'server.key')),
    cert: fs.readFileSync(path.join(root, 'certs', 'server.pem')),
  }, (req, res) => {
    const body = files[req.url.split('?')[0]];
    if (body === undefined) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Length': Buffer.byteLength(body) }).end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = `https://127.0.0.1:${server.address().port}`;

  service = await startService({
    home: path.join(root, 'home'),
    binary: path.join(root, 'app', 'tessaro'),
    env: {
      PATH: path.join(root, 'bin'),
      TMPDIR: path.join(root, 'tmp'),
      TESSARO_UPDATE_URL: `${base}/Tessaro/version.json`,
      TESSARO_UPDATE_CA_FILE: path.join(root, 'certs', 'ca.pem'),
    },
  });
  // The stand-in installer notes the hand-over script's pid; the script
  // itself waits for the old service to end before it runs it.
  // The comment lines make the download span several blocks.
  files[`/Tessaro/Tessaro_${NEW_VERSION}_setup.sh`] = '#!/bin/bash\n'
    + `echo "$PPID" > "${root}/installer_ran"\n`
    + `${'# '.padEnd(99, 'x')}\n`.repeat(4000);
  const installer = files[`/Tessaro/Tessaro_${NEW_VERSION}_setup.sh`];
  files['/Tessaro/version.json'] = JSON.stringify({
    version: NEW_VERSION,
    linux: {
      download_url: `${base}/Tessaro/Tessaro_${NEW_VERSION}_setup.sh`,
      sha256: crypto.createHash('sha256').update(installer).digest('hex'),
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  // The restarted service first; the script then deletes its files and ends.
  if (leftovers.length && !ended(leftovers[0])) process.kill(leftovers[0], 'SIGTERM');
  await waitFor(() => leftovers.every(ended), 20000).catch(() => {
    for (const pid of leftovers) if (!ended(pid)) process.kill(pid, 'SIGKILL');
  });
  await service?.stop();
  server?.close();
  fs.rmSync(root, { recursive: true, force: true });
});

test('check, offer, download to 100, install: the page sees the service leave and return', async () => {
  const { page, errors, expectFailures } = await openDashboard(browser, service);
  await (await reveal(page, '#toggle-settings')).click();
  const panel = page.locator('#settings-extra .update-panel');
  // Waits for the panel's phase; a timeout says where it stood instead.
  const phase = async (name, limitMs) => {
    try {
      await waitFor(async () => (await panel.getAttribute('data-phase')) === name, limitMs);
    } catch {
      const text = await panel.innerText().catch(() => '');
      throw new Error(`fase "${name}" non raggiunta: ${await panel.getAttribute('data-phase')}\n${text}\n${service.output()}`);
    }
  };
  await panel.locator('[data-action="check-update"]').click();
  await phase('offer', 20000);
  assert.match(await panel.locator('.update-offer').textContent(), new RegExp(`versione ${NEW_VERSION.replaceAll('.', '\\.')}`));
  // This build has no signing key, and says so.
  assert.match(await panel.locator('.update-offer').textContent(), /verificati solo con lo sha256/);

  await panel.locator('[data-action="download-update"]').click();
  await phase('ready', 30000);
  assert.equal(await panel.locator('progress').evaluate((bar) => bar.value), 100);
  assert.match(await panel.locator('.update-status').textContent(), /pronta da installare/);

  // While the service is away every request of the page fails: expected.
  const away = expectFailures(() => true);
  await panel.locator('[data-action="install-update"]').click();
  await phase('away', 20000);
  const status = await waitFor(() => service.child.exitCode !== null && { code: service.child.exitCode }, 20000);
  assert.equal(status.code, 0, 'the old service ends in order with status 0');

  const scriptPid = Number(await waitFor(() => fs.existsSync(`${root}/installer_ran`) && fs.readFileSync(`${root}/installer_ran`, 'utf8').trim(), 20000));
  leftovers.push(scriptPid);
  // Once the installer has run, the script becomes the new program.
  const program = path.join(root, 'app', 'tessaro');
  await waitFor(() => fs.readFileSync(`/proc/${scriptPid}/cmdline`, 'utf8').startsWith(program), 20000);

  await phase('back', 60000);
  away();
  // The same build came back, so the update did not take, and the page says so.
  await waitFor(async () => (await panel.locator('.update-result').textContent()) !== '', 10000);
  const result = await panel.locator('.update-result').textContent();
  assert.match(result, /non riuscito/);
  assert.match(result, new RegExp(NEW_VERSION.replaceAll('.', '\\.')));
  assert.deepEqual(await (await fetch(`${service.url}/api/update/result`)).json(), { pending: false }, 'asked once');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the outcome line after a restart', async () => {
  const { resultText, progressText } = await import('../../static/js/update_panel.js');
  assert.equal(resultText({ pending: false }), null);
  assert.deepEqual(resultText({ pending: true, success: true, expected: '0.1.110', current: '0.1.110' }),
    { ok: true, text: 'Tessaro aggiornato a 0.1.110.' });
  assert.deepEqual(resultText({ pending: true, success: false, expected: null, current: '0.1.109' }),
    { ok: false, text: 'Aggiornamento non riuscito: attesa la versione sconosciuta, in esecuzione la 0.1.109.' });
  assert.equal(progressText({ status: 'downloading', version: '0.1.110', percent: 42 }), 'Download della versione 0.1.110: 42%');
  assert.equal(progressText({ status: 'error', error: 'HTTP 503' }), 'Download non riuscito: HTTP 503');
});
