// The dashboard page in a real browser, served by the real service.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startService, launchBrowser } from './support/service.mjs';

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

test('the page loads in Italian with its own script and style', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const failed = [];
  page.on('requestfailed', (r) => failed.push(r.url()));
  const response = await page.goto(service.url);
  assert.equal(response.status(), 200);
  assert.match(await page.title(), /Tessaro/);
  assert.equal(await page.getAttribute('html', 'lang'), 'it');
  assert.deepEqual(failed, []);
  assert.deepEqual(errors, []);
  await page.close();
});
