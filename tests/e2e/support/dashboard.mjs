// Page-side helpers for the dashboard tests: open the page, wait for live
// tiles, and measure what a tile's picture really shows on screen.

// Opens the dashboard and collects the page's script errors.
export async function openDashboard(browser, service, { width = 1600, height = 1000 } = {}) {
  const page = await browser.newPage({ viewport: { width, height } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(service.url);
  return { page, errors };
}

// The serials whose tile shows a decoded picture (overlay lifted).
export async function liveSerials(page) {
  return page.$$eval('.tile[data-video="live"]', (els) => els.map((e) => e.dataset.serial));
}

// Pixel statistics of an element as it appears on screen: a screenshot
// decoded by the page itself. The canvases belong to a worker, so the
// screenshot is the honest view of what the operator sees.
export async function pictureStats(page, element) {
  const png = await element.screenshot();
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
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
    return { width: canvas.width, height: canvas.height, colours: colours.size, mean, stddev: Math.sqrt(sumSq / n - mean * mean) };
  }, png.toString('base64'));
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
  const png = await element.screenshot();
  return page.evaluate(async ([b64, [r, g, b], tol, cssWidth]) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const { data, width } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let n = 0;
    let sx = 0;
    let sy = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) > tol) continue;
      const p = i / 4;
      sx += p % width;
      sy += Math.floor(p / width);
      n += 1;
    }
    if (!n) return null;
    const ratio = width / cssWidth;
    return { x: sx / n / ratio, y: sy / n / ratio, pixels: n };
  }, [png.toString('base64'), rgb, tolerance, box.width]);
}
