// The operator's workplace checks on a Playwright page: bar heights, each
// dock panel beside the grid, field contrast, emoji, a Tab walk and the
// full-screen view's size. The page-side parts are workplace_page.js, which
// the desktop window's test runs in WebKitGTK too.
import fs from 'node:fs';

const PAGE_SOURCE = fs.readFileSync(new URL('./workplace_page.js', import.meta.url), 'utf8');

export function pageChecks(page) {
  const run = async (name, ...args) => {
    await page.evaluate(PAGE_SOURCE);
    return page.evaluate(([n, a]) => window.workplaceChecks[n](...a), [name, args]);
  };
  return {
    async barHeights() {
      return page.evaluate(() => ({
        header: document.querySelector('.topbar').getBoundingClientRect().height,
        selection: document.getElementById('selection-bar').getBoundingClientRect().height,
        // Both bars start at their start: nothing pushed out on the left.
        shifted: ['.topbar', '#selection-bar'].some((sel) => document.querySelector(sel).scrollLeft !== 0
          || document.querySelector(sel).firstElementChild.getBoundingClientRect().left < 0),
      }));
    },

    async blankIcons() {
      return run('blankIconsInPage');
    },

    async emoji() {
      return run('emojiInPage');
    },

    async lowContrast() {
      return run('lowContrastInPage');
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
        const row = await run('gridRowInPage');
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
