// The grid of phone cards: one tile per phone of the device list, in the
// user's order, with the column count and keyframes-only video for tiles
// scrolled out of view.
import { Tile } from './tile.js';
import { sortDevices, gridOrder } from './device_filters.js';
import { MIN_TILE_PX } from './dock.js';

const GRID_GAP_PX = 10;

// The manual order lives with the other sorts; tests import it from here.
export { gridOrder };

export class TileGrid {
  constructor(container, decoders, actions) {
    this.container = container;
    this.decoders = decoders;
    this.actions = actions;
    this.tiles = new Map();
    this.empty = document.getElementById('empty');
    this.observer = new IntersectionObserver((entries) => {
      for (const entry of entries) this.tiles.get(entry.target.dataset.serial)?.setLite(!entry.isIntersecting);
    }, { rootMargin: '200px' });
    this._bindReorder();
    new ResizeObserver(() => this._fitColumns()).observe(container);
  }

  // Dragging a card by its header onto another puts it in that card's place;
  // every card then gets its position 1, 2, ... as the user's order.
  _bindReorder() {
    let dragged = null;
    this.container.addEventListener('dragstart', (ev) => {
      const tile = ev.target.closest?.('.tile');
      if (!tile) return;
      dragged = tile.dataset.serial;
      ev.dataTransfer.effectAllowed = 'move';
      ev.dataTransfer.setData('text/plain', dragged);
      tile.classList.add('dragging');
    });
    this.container.addEventListener('dragend', (ev) => {
      ev.target.closest?.('.tile')?.classList.remove('dragging');
      dragged = null;
    });
    this.container.addEventListener('dragover', (ev) => {
      if (dragged && ev.target.closest('.tile')) ev.preventDefault();
    });
    this.container.addEventListener('drop', (ev) => {
      const target = ev.target.closest('.tile')?.dataset.serial;
      if (!dragged || !target || target === dragged) return;
      ev.preventDefault();
      const sequence = [...this.container.children].map((el) => el.dataset.serial).filter((s) => s !== dragged);
      sequence.splice(sequence.indexOf(target), 0, dragged);
      this.actions.reorder(sequence);
    });
  }

  // The chosen count, fewer when the grid is too narrow for tiles of
  // MIN_TILE_PX (a panel open, a small window): a tile stays usable.
  setColumns(n) {
    this.columns = n;
    this._fitColumns();
  }

  _fitColumns() {
    const width = this.container.clientWidth;
    const fit = width ? Math.max(1, Math.floor((width + GRID_GAP_PX) / (MIN_TILE_PX + GRID_GAP_PX))) : this.columns;
    const cols = Math.min(this.columns ?? 5, fit);
    if (cols === this.shownColumns) return;
    this.shownColumns = cols;
    this.container.style.setProperty('--cols', String(cols));
    this.container.dataset.columns = String(cols);
  }

  // True when a card's "⋯" menu was open.
  closeMenus() {
    return Tile.closeAllMenus();
  }

  update(devices, { focused, broadcast, filter, sort = 'manual' }) {
    const seen = new Set();
    const ordered = sortDevices(devices, sort);
    const anySelected = devices.some((d) => d.selected && d.status === 'online');
    let previous = null;
    for (const device of ordered) {
      seen.add(device.serial);
      let tile = this.tiles.get(device.serial);
      if (!tile) {
        tile = new Tile(device, this.decoders, this.actions);
        this.tiles.set(device.serial, tile);
        this.observer.observe(tile.el);
      } else {
        tile.update(device);
      }
      // The phone shown full screen stays, whatever the filter.
      tile.el.hidden = filter && !tile.el.classList.contains('fullscreen') ? !filter(device) : false;
      tile.setFocused(device.serial === focused);
      // A broadcast with a selection reaches the selection only.
      let role = null;
      if (broadcast && device.status === 'online') {
        if (device.serial === focused) role = 'leader';
        else if (!anySelected || device.selected) role = 'follower';
      }
      tile.setRole(role);
      // Keep DOM order without moving nodes that are already in place
      // (moving a node restarts nothing, but costs layout).
      const want = previous ? previous.nextSibling : this.container.firstChild;
      if (want !== tile.el) this.container.insertBefore(tile.el, want);
      previous = tile.el;
    }
    for (const [serial, tile] of this.tiles) {
      if (seen.has(serial)) continue;
      this.observer.unobserve(tile.el);
      tile.destroy();
      this.tiles.delete(serial);
    }
    if (this.empty) this.empty.hidden = devices.length > 0;
    // Phones there are, but the filters show none of them.
    const noMatch = document.getElementById('no-match');
    if (noMatch) noMatch.hidden = !devices.length || [...this.tiles.values()].some((t) => !t.el.hidden);
  }
}
