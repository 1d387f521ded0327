// The dashboard page in a real browser, served by the real service.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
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
