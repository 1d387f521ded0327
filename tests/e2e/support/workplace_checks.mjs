// The operator's workplace checks, run inside the page: bar heights, each
// dock panel beside the grid, field contrast, emoji, a Tab walk and the
// full-screen view's size. `pageChecks(page)` runs them on a Playwright
// page; the page-side functions work in any browser.

// Page side: every visible input, select and textarea whose text contrast
// against its (first opaque) background is below 4.5.
function lowContrastInPage() {
  // WCAG contrast of two CSS colours "rgb(r, g, b)" / "rgba(...)".
  const contrast = (fg, bg) => {
    const parse = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
    const lum = ([r, g, b]) => {
      const ch = (v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
    };
    const [a, b] = [lum(parse(fg)), lum(parse(bg))];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const opaque = (el) => {
    for (let n = el; n; n = n.parentElement) {
      const bg = getComputedStyle(n).backgroundColor;
      const alpha = (bg.match(/[\d.]+/g) ?? [])[3];
      if (bg !== 'transparent' && (alpha === undefined || Number(alpha) > 0.5)) return bg;
    }
    return 'rgb(255, 255, 255)';
  };
  const bad = [];
  for (const el of document.querySelectorAll('input, select, textarea')) {
    if (['checkbox', 'radio', 'range', 'color', 'file', 'hidden'].includes(el.type)) continue;
    if (!el.getClientRects().length) continue;
    const ratio = contrast(getComputedStyle(el).color, opaque(el));
    if (ratio < 4.5) bad.push({ field: el.className || el.name || el.id || el.outerHTML.slice(0, 60), ratio: Math.round(ratio * 100) / 100 });
  }
  return bad;
}

// Page side: the visible tiles of the grid's first row and their width.
function gridRowInPage() {
  const tiles = [...document.querySelectorAll('#grid .tile')].filter((t) => !t.hidden && t.getClientRects().length);
  if (!tiles.length) return { rowTiles: 0, tileWidth: 0 };
  const top = tiles[0].getBoundingClientRect().top;
  const row = tiles.filter((t) => Math.abs(t.getBoundingClientRect().top - top) < 2);
  return { rowTiles: row.length, tileWidth: Math.floor(Math.min(...row.map((t) => t.getBoundingClientRect().width))) };
}

// Page side: texts with an emoji code point (text, titles, labels, placeholders).
function emojiInPage() {
  const found = [];
  const pictographic = /\p{Extended_Pictographic}/u;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement?.closest('script, style')) continue;
    if (pictographic.test(n.data)) found.push(n.data.trim().slice(0, 40));
  }
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
    for (const a of ['title', 'aria-label', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v && pictographic.test(v)) found.push(`${a}: ${v.slice(0, 40)}`);
    }
  }
  return found;
}

export function pageChecks(page) {
  return {
    async barHeights() {
      return page.evaluate(() => ({
        header: document.querySelector('.topbar').getBoundingClientRect().height,
        selection: document.getElementById('selection-bar').getBoundingClientRect().height,
      }));
    },

    async emoji() {
      return page.evaluate(emojiInPage);
    },

    async lowContrast() {
      return page.evaluate(lowContrastInPage);
    },

    // Opens each dock panel through its tab (the header button may sit in
    // the "⋯" menu), measures, and closes it with Esc.
    async everyPanel(onOpen = async () => {}) {
      const names = await page.$$eval('#dock .dock-tab', (tabs) => tabs.map((t) => t.dataset.panel));
      const out = [];
      for (const name of names) {
        await page.evaluate((n) => window.tessaro.dock.show(document.getElementById(n)), name);
        await page.locator(`#${name}`).waitFor({ state: 'visible', timeout: 5000 });
        await onOpen(name);
        await page.waitForTimeout(150);
        const row = await page.evaluate(gridRowInPage);
        const open = await page.$$eval('#dock aside.side', (asides) => asides.filter((a) => !a.hidden).length);
        const expanded = await page.evaluate((n) => document.getElementById(`toggle-${n}`)?.getAttribute('aria-expanded'), name);
        const lowContrast = await this.lowContrast();
        await page.locator(`#${name}`).focus().catch(() => {});
        await page.evaluate((n) => document.querySelector(`#${n} button, #${n} input, #${n} select`)?.focus(), name);
        await page.keyboard.press('Escape');
        const closedByEsc = await page.locator('#dock').isHidden();
        out.push({ name, open, expanded, lowContrast, closedByEsc, ...row });
      }
      return out;
    },

    // Tabs from the page's start until the focus comes back round; the
    // visible controls of the bars, the "⋯" buttons and `tileSelector`'s
    // card that it never reached.
    async tabWalk(tileSelector, limit = 400) {
      await page.evaluate(() => {
        document.activeElement?.blur();
        window.tabCount = 0;
        window.tabFirst = null;
        window.tabSeen = new Set();
        document.addEventListener('focusin', (e) => window.tabSeen.add(e.target), true);
      });
      for (let i = 0; i < limit; i += 1) {
        await page.keyboard.press('Tab');
        // Round once the focus is back on the first control it reached.
        const back = await page.evaluate(() => {
          window.tabCount = (window.tabCount ?? 0) + 1;
          window.tabFirst ??= document.activeElement;
          return window.tabCount > 5 && document.activeElement === window.tabFirst;
        });
        if (back) break;
      }
      return page.evaluate((sel) => {
        const controls = document.querySelectorAll(
          `.topbar :is(button, input, select), #selection-bar :is(button, input, select), ${sel} :is(button, input:not([type="checkbox"]), select, .check input)`);
        return [...controls]
          .filter((c) => (c.getClientRects().length || c.closest('.check')) && !c.disabled && !c.closest('[hidden]'))
          .filter((c) => !window.tabSeen.has(c))
          .map((c) => c.id || c.dataset.button || c.className || c.outerHTML.slice(0, 60));
      }, tileSelector);
    },

    // Waits for the full-screen picture to take `orientation` and gives its
    // size and the room it had.
    async fullScreen(serial, orientation, limitMs = 20000) {
      const read = () => page.evaluate((s) => {
        const tile = document.querySelector(`.tile[data-serial="${s}"]`);
        const box = tile.querySelector('.screen').getBoundingClientRect();
        const main = document.querySelector('.main').getBoundingClientRect();
        const view = document.getElementById('phone-view').getBoundingClientRect();
        return { orientation: tile.dataset.orientation, width: box.width, height: box.height,
          room: { width: main.width - view.width - 40, height: main.height } };
      }, serial);
      let last;
      const deadline = Date.now() + limitMs;
      while (Date.now() < deadline) {
        last = await read();
        if (last.orientation === orientation && (orientation === 'landscape') === (last.width > last.height)) return last;
        await page.waitForTimeout(200);
      }
      throw new Error(`full screen not ${orientation}: ${JSON.stringify(last)}`);
    },
  };
}
