// The dashboard page in a real browser, served by the real service, and a
// page of another site that tries to frame it.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startService, launchBrowser, waitFor } from './support/service.mjs';
import { openDashboard } from './support/dashboard.mjs';

let service;
let browser;

before(async () => {
  service = await startService();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const code = await service?.stop();
  assert.equal(code, 0, 'the service ends with status 0 on Ctrl+C');
});

test('the page loads in Italian, and every request it makes exists', async () => {
  const { page, errors } = await openDashboard(browser, service);
  assert.match(await page.title(), /Tessaro/);
  assert.equal(await page.getAttribute('html', 'lang'), 'it');
  // The channel comes up, and the page settles: a few device pushes later
  // every request it made has had its answer.
  await waitFor(async () => (await page.locator('#link').getAttribute('data-state')) === 'ws', 15000);
  await page.waitForTimeout(2500);
  assert.equal(await page.locator('#link').textContent(), 'collegato');
  assert.deepEqual(errors, []);
  await page.close();
});

// A page on another host (127.0.0.2 is another site to the browser) frames
// the dashboard next to a page of its own: its own renders, the dashboard
// does not, so no click on the framing page can land on "Riavvia".
test('a page of another site cannot frame the dashboard', async () => {
  const site = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    if (req.url === '/own') return res.end('<p id="own">pagina del sito</p>');
    res.end(`<iframe id="dashboard" src="${service.url}/" width="800" height="600"></iframe>
<iframe id="own" src="/own"></iframe>`);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.2', resolve));
  const page = await browser.newPage();
  const refusals = [];
  page.on('console', (m) => { if (/frame-ancestors|X-Frame-Options/.test(m.text())) refusals.push(m.text()); });
  try {
    await page.goto(`http://127.0.0.2:${site.address().port}/`, { waitUntil: 'load' });
    const own = page.frameLocator('#own').locator('#own');
    await own.waitFor({ timeout: 10000 });
    assert.equal(await own.textContent(), 'pagina del sito');
    const framed = await (await page.locator('#dashboard').elementHandle()).contentFrame();
    await waitFor(() => refusals.length > 0, 10000);
    assert.notEqual(framed.url(), `${service.url}/`, 'the frame never shows the dashboard');
    assert.equal(await framed.locator('#link').count(), 0);
    assert.match(refusals.join('\n'), /frame-ancestors 'none'/);
  } finally {
    await page.close();
    site.close();
  }
});
