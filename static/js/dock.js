// One dock for the side panels: one panel at a time, with tabs to switch,
// a close button and a handle to resize it. Its width is this browser's own
// choice, and never leaves the grid less than two tiles of 140 px. The
// panels stay the modules' own: each still shows or hides itself with its
// hidden attribute and its header button ("toggle-<id>"); the dock keeps
// the others closed and the buttons' aria-expanded true to what shows.
import { el } from './dom.js';
import { viewPref, setViewPref } from './view_prefs.js';

export const MIN_TILE_PX = 140;
const GRID_GAP_PX = 10;
const MAIN_PADDING_PX = 24;
const SCROLLBAR_PX = 16;
const MIN_DOCK_PX = 260;
const DEFAULT_DOCK_PX = 380;

// The widest dock that leaves room for two tiles of MIN_TILE_PX.
export function maxDockWidth(windowWidth) {
  return Math.max(MIN_DOCK_PX, windowWidth - (2 * MIN_TILE_PX + GRID_GAP_PX + MAIN_PADDING_PX + SCROLLBAR_PX));
}

export class Dock {
  constructor(layout) {
    this.layout = layout;
    this.panels = new Map();  // panel -> {tab}
    this.handle = el('div', { class: 'dock-handle', role: 'separator', 'aria-orientation': 'vertical',
      'aria-label': 'Larghezza del pannello', tabindex: '0', title: 'Trascina per cambiare la larghezza' });
    this.tabs = el('div', { class: 'dock-tabs', role: 'tablist', 'aria-label': 'Pannelli' });
    this.closeButton = el('button', { class: 'btn small dock-close', type: 'button', title: 'Chiudi il pannello (Esc)',
      'aria-label': 'Chiudi il pannello', text: '×' });
    this.body = el('div', { class: 'dock-body' });
    this.root = el('aside', { id: 'dock', class: 'dock', hidden: true, 'aria-label': 'Pannelli' },
      this.handle, el('div', { class: 'dock-main' }, el('div', { class: 'dock-head' }, this.tabs, this.closeButton), this.body));
    layout.append(this.root);
    this.closeButton.addEventListener('click', () => this.close());
    this.observer = new MutationObserver((records) => this._changed(records));
    this._width(viewPref('dockWidth', DEFAULT_DOCK_PX));
    this._bindResize();
    window.addEventListener('resize', () => this._width(this.width));
    this.adoptAll();
    // Panels that other modules add later join the dock too.
    new MutationObserver(() => this.adoptAll()).observe(layout, { childList: true });
  }

  adoptAll() {
    for (const panel of this.layout.querySelectorAll(':scope > aside.side')) this.adopt(panel);
  }

  adopt(panel) {
    if (this.panels.has(panel)) return;
    const button = document.getElementById(`toggle-${panel.id}`);
    const title = button?.textContent.trim() || panel.getAttribute('aria-label') || panel.querySelector('h2')?.textContent || panel.id;
    const tab = el('button', { class: 'dock-tab', type: 'button', role: 'tab', 'data-panel': panel.id, text: title });
    tab.addEventListener('click', () => this.show(panel));
    this.tabs.append(tab);
    this.panels.set(panel, { tab, button });
    button?.setAttribute('aria-expanded', String(!panel.hidden));
    button?.setAttribute('aria-controls', panel.id);
    this.body.append(panel);
    this.observer.observe(panel, { attributes: true, attributeFilter: ['hidden'] });
    this._sync(panel.hidden ? null : panel);
  }

  get current() {
    for (const panel of this.panels.keys()) if (!panel.hidden) return panel;
    return null;
  }

  // Shows `panel` through its own button, so that its module loads what it shows.
  show(panel) {
    if (!panel.hidden) return;
    const { button } = this.panels.get(panel) ?? {};
    if (button) button.click();
    else panel.hidden = false;
    this._sync(panel);
  }

  close() {
    const panel = this.current;
    if (!panel) return false;
    const { button } = this.panels.get(panel) ?? {};
    if (button) button.click();
    if (!panel.hidden) panel.hidden = true;
    this._sync(null);
    // The keyboard goes back where the panel was opened from.
    button?.focus({ preventScroll: true });
    return true;
  }

  _changed(records) {
    const opened = records.map((r) => r.target).reverse().find((p) => !p.hidden) ?? null;
    this._sync(opened);
  }

  // One panel at a time: the one just opened wins.
  _sync(opened) {
    for (const [panel, { tab, button }] of this.panels) {
      if (opened && panel !== opened && !panel.hidden) panel.hidden = true;
      const shown = !panel.hidden;
      tab.setAttribute('aria-selected', String(shown));
      tab.classList.toggle('active', shown);
      button?.setAttribute('aria-expanded', String(shown));
      button?.classList.toggle('active', shown);
    }
    this.observer.takeRecords();
    this.root.hidden = !this.current;
    document.body.classList.toggle('dock-open', !this.root.hidden);
  }

  _width(px) {
    const width = Math.round(Math.min(maxDockWidth(window.innerWidth), Math.max(MIN_DOCK_PX, Number(px) || DEFAULT_DOCK_PX)));
    this.width = width;
    this.root.style.setProperty('--dock-width', `${width}px`);
    this.handle.setAttribute('aria-valuenow', String(width));
    return width;
  }

  _bindResize() {
    let startX = 0;
    let startWidth = 0;
    const move = (ev) => this._width(startWidth + (startX - ev.clientX));
    const end = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      document.body.classList.remove('dock-resizing');
      setViewPref('dockWidth', this.width);
    };
    this.handle.addEventListener('pointerdown', (ev) => {
      ev.preventDefault();
      startX = ev.clientX;
      startWidth = this.width;
      document.body.classList.add('dock-resizing');
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', end);
    });
    this.handle.addEventListener('keydown', (ev) => {
      const step = ev.key === 'ArrowLeft' ? 20 : ev.key === 'ArrowRight' ? -20 : 0;
      if (!step) return;
      ev.preventDefault();
      setViewPref('dockWidth', this._width(this.width + step));
    });
  }
}
