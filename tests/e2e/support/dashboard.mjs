// Page-side helpers for the dashboard tests: open the page, wait for live
// tiles, and measure what a tile's picture really shows on screen.

// Opens the dashboard and collects, in `errors`, the page's script errors
// and every request of the page that failed: an answer of 400 or more, a
// request that got no answer, a refused or broken WebSocket. A test that
// provokes failures declares them with expectFailures(match), where
// match({kind, url, status, text}) is true for an expected one; the call
// returns a function that ends the allowance. `prepare(page)` runs before
// the page loads (init scripts, WebSocket routes).
export async function openDashboard(browser, service, { width = 1600, height = 1000, prepare } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  if (prepare) await prepare(page);
  const errors = [];
  const allowances = new Set();
  let navigating = false;
  const failure = (f) => {
    for (const match of allowances) if (match(f)) return;
    const where = f.url.replace(service.url, '');
    errors.push(`${f.kind} ${where}: ${f.status ?? f.text}`);
  };
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400) failure({ kind: r.request().method(), url: r.url(), status: r.status() });
  });
  page.on('request', (r) => {
    if (r.isNavigationRequest() && r.frame() === page.mainFrame()) navigating = true;
  });
  page.on('load', () => (navigating = false));
  page.on('requestfailed', (r) => {
    const text = r.failure()?.errorText ?? 'failed';
    // A reload abandons what the old page still had in flight.
    if (navigating && text === 'net::ERR_ABORTED') return;
    failure({ kind: r.method(), url: r.url(), text });
  });
  page.on('websocket', (ws) => {
    ws.on('socketerror', (text) => failure({ kind: 'WebSocket', url: ws.url(), text: String(text) }));
  });
  const expectFailures = (match) => {
    allowances.add(match);
    return () => allowances.delete(match);
  };
  await page.goto(service.url);
  return { page, errors, expectFailures };
}

// The stream URLs the page opened, per serial, in order ('' or '?lite=1').
export function watchStreams(page) {
  const opened = new Map();
  page.on('websocket', (ws) => {
    const m = ws.url().match(/\/ws\/stream\/([^?]+)(\?.*)?$/);
    if (!m) return;
    const serial = decodeURIComponent(m[1]);
    if (!opened.has(serial)) opened.set(serial, []);
    opened.get(serial).push(m[2] ?? '');
  });
  return opened;
}

// The serials whose tile shows a decoded picture (overlay lifted).
export async function liveSerials(page) {
  return page.$$eval('.tile[data-video="live"]', (els) => els.map((e) => e.dataset.serial));
}

// The RGBA pixels of a PNG (a screenshot), decoded by the page itself:
// {width, height, data} with four bytes per pixel, row by row.
export async function pngPixels(page, png) {
  const { width, height, b64 } = await page.evaluate(async (src) => {
    const img = new Image();
    img.src = `data:image/png;base64,${src}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, b64: btoa(text) };
  }, png.toString('base64'));
  return { width, height, data: Buffer.from(b64, 'base64') };
}

// The centre of the pixels within `tolerance` (sum of the channel
// differences) of the colour `rgb`, in pixels of `crop` ({x, y, w, h}, the
// whole picture by default), with their count; null when there are none.
export function colourCentreIn({ width, height, data }, rgb, tolerance, crop = null) {
  const area = crop ?? { x: 0, y: 0, w: width, h: height };
  const x0 = Math.max(0, Math.round(area.x));
  const y0 = Math.max(0, Math.round(area.y));
  const x1 = Math.min(width, Math.round(area.x + area.w));
  const y1 = Math.min(height, Math.round(area.y + area.h));
  let n = 0;
  let sx = 0;
  let sy = 0;
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const i = 4 * (y * width + x);
      if (Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) > tolerance) continue;
      sx += x - x0;
      sy += y - y0;
      n += 1;
    }
  }
  return n ? { x: sx / n, y: sy / n, pixels: n, width: x1 - x0, height: y1 - y0 } : null;
}

// Pixel statistics of an element as it appears on screen: a screenshot
// decoded by the page itself. The canvases belong to a worker, so the
// screenshot is the honest view of what the operator sees.
export async function pictureStats(page, element) {
  const { width, height, data } = await pngPixels(page, await element.screenshot());
  const colours = new Set();
  let sum = 0;
  let sumSq = 0;
  const n = data.length / 4;
  for (let i = 0; i < data.length; i += 4) {
    const luma = 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
    sum += luma;
    sumSq += luma * luma;
    if (colours.size < 1000) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
  }
  const mean = sum / n;
  return { width, height, colours: colours.size, mean, stddev: Math.sqrt(sumSq / n - mean * mean) };
}

// The client point of a picture pixel (x, y) of a tile, with the same
// letterboxing (object-fit: contain) as the page draws it.
export async function clientPointOf(page, serial, x, y) {
  return page.$eval(`.tile[data-serial="${serial}"] canvas`, (canvas, [fx, fy]) => {
    const r = canvas.getBoundingClientRect();
    // The canvas belongs to a worker: the page keeps the picture size.
    const { width: w, height: h } = window.tessaro.grid.tiles.get(canvas.closest('.tile').dataset.serial).frame;
    const scale = Math.min(r.width / w, r.height / h);
    const left = r.left + (r.width - w * scale) / 2;
    const top = r.top + (r.height - h * scale) / 2;
    return { cx: left + (fx + 0.5) * scale, cy: top + (fy + 0.5) * scale, w, h, scale };
  }, [x, y]);
}

// The centre of the pixels of an element (as on screen) within `tolerance`
// of the colour `rgb`, in CSS pixels from the element's top-left corner, or
// null when there are none.
export async function colourCentre(page, element, rgb, tolerance = 40) {
  const box = await element.boundingBox();
  const pixels = await pngPixels(page, await element.screenshot());
  const centre = colourCentreIn(pixels, rgb, tolerance);
  if (!centre) return null;
  const ratio = pixels.width / box.width;
  return { x: centre.x / ratio, y: centre.y / ratio, pixels: centre.pixels };
}

// Makes the control at `selector` reachable: a control that did not fit
// its bar sits in that bar's "⋯" menu, which is opened for it.
export async function reveal(page, selector) {
  await page.evaluate((sel) => {
    const menu = document.querySelector(sel)?.closest('.overflow-menu');
    if (menu?.hidden) menu.overflowBar.toggle(true);
  }, selector);
  return page.locator(selector);
}
