// The workplace checks that run inside the dashboard page, in any browser
// (Chromium through Playwright, WebKitGTK through its own view): a plain
// script that defines window.workplaceChecks.
(() => {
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

  // The picture icons drawn: every visible icon has a painted shape.
  function blankIconsInPage() {
    const blank = [];
    for (const svg of document.querySelectorAll('svg.icon')) {
      if (!svg.getClientRects().length) continue;
      const path = svg.querySelector('path');
      const box = path?.getBBox?.();
      const stroke = path && getComputedStyle(path).stroke;
      if (!box || box.width + box.height < 2 || !stroke || stroke === 'none') blank.push(svg.closest('[data-button], [data-script], button')?.outerHTML.slice(0, 60) ?? 'icon');
    }
    return blank;
  }

  // Every dock panel opened through the dock in turn: one open, the grid's
  // first row, field contrast, Esc (a keydown as the page hears it) closes.
  function panelsInPage() {
    const out = [];
    for (const tab of document.querySelectorAll('#dock .dock-tab')) {
      const panel = document.getElementById(tab.dataset.panel);
      window.tessaro.dock.show(panel);
      out.push({ name: panel.id, shown: !panel.hidden, open: [...document.querySelectorAll('#dock aside.side')].filter((a) => !a.hidden).length,
        lowContrast: lowContrastInPage(), ...gridRowInPage() });
    }
    return out;
  }

  function escapeClosesDock() {
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    return document.getElementById('dock').hidden;
  }

  window.workplaceChecks = { lowContrastInPage, gridRowInPage, emojiInPage, blankIconsInPage, panelsInPage, escapeClosesDock };
})();
