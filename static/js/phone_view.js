// One phone full screen: its card alone and large, its own toolbar and its
// own video quality. Opening asks the service for the zoom quality of the
// stream, closing gives the stream back its earlier quality; other modules
// add their controls through the tessaro:fullscreen-open event's container.
import { get, post, devicePath, errorText } from './api.js';
import { KEYCODE } from './input_mapping.js';
import { icon } from './icons.js';
import { toast } from './toasts.js';

// What the service switches a zoomed stream to.
export const ZOOM_QUALITY = { max_size: 720, max_fps: 15, bit_rate: 500000 };

// How long a stream restarted by the unzoom takes to close its video connection.
const RESTART_WAIT_MS = 1500;

// The settings' own ranges for each value.
export const QUALITY_RANGES = {
  max_size: { min: 240, max: 1920 },
  max_fps: { min: 1, max: 60 },
  bit_rate: { min: 50000, max: 20000000 },
};

const BUTTONS = [
  ['back', 'Indietro', { keycode: KEYCODE.BACK }],
  ['home', 'Home', { keycode: KEYCODE.HOME }],
  ['recents', 'App recenti', { keycode: KEYCODE.APP_SWITCH }],
  ['power', 'Accensione', { keycode: KEYCODE.POWER }],
  ['volumeUp', 'Volume su', { keycode: KEYCODE.VOLUME_UP }],
  ['volumeDown', 'Volume giù', { keycode: KEYCODE.VOLUME_DOWN }],
  ['rotate', 'Ruota schermo', { rotate: true }],
  ['screenOn', 'Schermo acceso', { route: 'screen-on' }],
  ['screenOff', 'Schermo spento', { route: 'screen-off' }],
  ['screenshot', 'Screenshot', { screenshot: true }],
  ['reboot', 'Riavvia', { route: 'reboot', confirm: true }],
];

// A whole number inside its range, or null for an empty or bad field.
export function qualityValue(name, text) {
  const n = Number(String(text).trim());
  if (!String(text).trim() || !Number.isFinite(n)) return null;
  const { min, max } = QUALITY_RANGES[name];
  return Math.min(max, Math.max(min, Math.round(n)));
}

export class PhoneView {
  // actions: command(cmd), rest(serial, route, confirm), screenshot(serial),
  // focus(serial), name(serial).
  constructor(root, actions) {
    this.root = root;
    this.actions = actions;
    this.tile = null;
    this.zoomed = false;
    root.innerHTML = `
      <div class="pv-head">
        <button class="btn pv-close" type="button" title="Torna alla griglia (Esc)">← Griglia</button>
        <h2 class="pv-title"></h2>
        <span class="pv-hint">Esc chiude · tastiera, mouse e rotella vanno a questo telefono</span>
      </div>
      <nav class="pv-toolbar" aria-label="Comandi del telefono">${BUTTONS.map(([name, title]) =>
        `<button class="btn pv-btn" data-button="${name}" title="${title}" aria-label="${title}">${icon(name)}<span>${title}</span></button>`).join('')}</nav>
      <form class="pv-quality" aria-label="Qualità video di questo telefono">
        <h3>Qualità video</h3>
        <label>Dimensione max (px)<input name="max_size" type="number" min="240" max="1920" step="1"></label>
        <label>Fotogrammi/s<input name="max_fps" type="number" min="1" max="60" step="1"></label>
        <label>Bit rate (bit/s)<input name="bit_rate" type="number" min="50000" max="20000000" step="50000"></label>
        <div class="pv-quality-actions">
          <button class="btn" type="submit" title="Salvata per questo telefono: resta anche dopo la chiusura">Applica qualità</button>
          <button class="btn" type="button" data-action="global-quality" title="Togli la qualità propria del telefono: valgono le impostazioni generali">Qualità globale</button>
        </div>
        <p class="pv-quality-note muted"></p>
      </form>
      <div class="pv-extra"></div>`;
    this.title = root.querySelector('.pv-title');
    this.form = root.querySelector('.pv-quality');
    this.note = root.querySelector('.pv-quality-note');
    this.extra = root.querySelector('.pv-extra');
    root.querySelector('.pv-close').addEventListener('click', () => this.close());
    root.querySelector('.pv-toolbar').addEventListener('click', (ev) => {
      const name = ev.target.closest('button')?.dataset.button;
      const spec = BUTTONS.find(([n]) => n === name)?.[2];
      if (spec && this.tile) this._button(spec);
    });
    this.form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.applyQuality();
    });
    root.querySelector('[data-action="global-quality"]').addEventListener('click', () => this.applyQuality({ global: true }));
    // Esc leaves the phone wherever the focus is.
    document.addEventListener('keydown', (ev) => {
      if (!this.tile || ev.key !== 'Escape') return;
      // Esc in another panel or in a card's tag box belongs to that.
      if (ev.target.closest?.('.access-panel, .side, dialog, .tag-input, .label-input')) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      this.close();
    }, true);
    // The picture follows the phone's shape: a rotation turns it.
    document.addEventListener('tessaro:frame-size', (ev) => {
      if (ev.detail?.serial === this.serial) this.layout();
    });
    // A page closed while zoomed must not leave the phone at the zoom quality.
    window.addEventListener('pagehide', () => {
      if (this.tile && this.zoomed) fetch(devicePath(this.tile.serial, 'unzoom'), { method: 'POST', keepalive: true });
    });
  }

  get serial() {
    return this.tile?.serial ?? null;
  }

  toggle(tile) {
    if (this.tile === tile) this.close();
    else this.open(tile);
  }

  async open(tile) {
    if (this.tile) await this.close();
    this.tile = tile;
    this.zoomed = false;
    // A quality the operator applied here replaces the zoom: closing keeps it.
    this.ownQuality = false;
    tile.el.classList.add('fullscreen');
    document.body.classList.add('has-fullscreen');
    this.root.hidden = false;
    this.refresh();
    this.layout();
    tile.screen.focus({ preventScroll: true });
    this.actions.focus(tile.serial);
    this.note.textContent = 'in attesa della qualità zoom…';
    document.dispatchEvent(new CustomEvent('tessaro:fullscreen-open', { detail: { serial: tile.serial, container: this.extra } }));
    const res = await post(devicePath(tile.serial, 'zoom'));
    if (this.tile !== tile) return;
    if (res.ok) {
      this.zoomed = true;
      await this.readQuality(tile, 'qualità zoom in uso: torna com\'era alla chiusura');
    } else {
      this.note.textContent = `zoom non disponibile: ${errorText(res)}`;
      await this.readQuality(tile, 'qualità in uso');
    }
  }

  // The values the running stream uses, read back from the service.
  async readQuality(tile, note) {
    const res = await get(devicePath(tile.serial, 'stream-quality'));
    if (this.tile !== tile) return;
    if (!res.ok) {
      this.note.textContent = `qualità in uso non disponibile: ${errorText(res)}`;
      return;
    }
    const q = {};
    for (const name of Object.keys(QUALITY_RANGES)) q[name] = res.data[name];
    this._showQuality(q, note);
  }

  // The phone's picture as large as the main area allows, in the phone's
  // own shape (portrait or landscape), beside this panel.
  layout() {
    const tile = this.tile;
    if (!tile) return;
    const main = this.root.parentElement;
    const style = getComputedStyle(main);
    const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
    const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
    const head = tile.el.querySelector('.tile-head')?.offsetHeight ?? 0;
    const width = main.clientWidth - padX - this.root.offsetWidth - 16 - 2;
    const height = main.clientHeight - padY - head - 2;
    const { width: fw, height: fh } = tile.frame.width ? tile.frame : { width: 9, height: 19.5 };
    const scale = Math.max(0, Math.min(width / fw, height / fh));
    tile.screen.style.width = `${Math.floor(fw * scale)}px`;
    tile.screen.style.height = `${Math.floor(fh * scale)}px`;
    // A card is a size container: it takes no width from its content.
    tile.el.style.width = `${Math.floor(fw * scale) + 2}px`;
    tile.el.dataset.orientation = fw > fh ? 'landscape' : 'portrait';
  }

  async close() {
    const tile = this.tile;
    if (!tile) return;
    const zoomed = this.zoomed && !this.ownQuality;
    this.tile = null;
    this.zoomed = false;
    tile.el.classList.remove('fullscreen');
    tile.screen.style.width = '';
    tile.screen.style.height = '';
    tile.el.style.width = '';
    delete tile.el.dataset.orientation;
    document.body.classList.remove('has-fullscreen');
    this.root.hidden = true;
    this.extra.replaceChildren();
    document.dispatchEvent(new CustomEvent('tessaro:fullscreen-close', { detail: { serial: tile.serial } }));
    tile.el.querySelector('[data-button="expand"]')?.focus({ preventScroll: true });
    tile.el.scrollIntoView({ block: 'nearest' });
    if (zoomed) await this._unzoom(tile);
  }

  // Without a quality of its own the phone's stream stays at the zoom
  // quality until it reconnects; a restart brings the farm's bandwidth back
  // now. A phone whose own quality differs was restarted by the unzoom.
  async _unzoom(tile) {
    const ends = tile.streamEnds;
    const res = await post(devicePath(tile.serial, 'unzoom'));
    if (!res.ok) {
      toast(`Qualità precedente non ripristinata: ${errorText(res)}`, 'error');
      return;
    }
    await this._restartUnlessEnded(tile, ends);
  }

  // The service keeps a running stream when only "no override" changed; a
  // restart applies the quality now.
  async _restartUnlessEnded(tile, ends) {
    await new Promise((r) => setTimeout(r, RESTART_WAIT_MS));
    if (tile.streamEnds === ends && !tile.destroyed) this.actions.command({ action: 'restart_stream', serial: tile.serial });
  }

  // The title follows the phone's label while the view is open.
  refresh() {
    if (!this.tile) return;
    this.title.textContent = this.actions.name(this.tile.serial);
  }

  _showQuality(q, note) {
    for (const [name, value] of Object.entries(q)) {
      const input = this.form.elements[name];
      if (document.activeElement !== input) input.value = String(value);
    }
    this.note.textContent = note;
  }

  // The form's values, or none of them (0: the global settings apply).
  async applyQuality({ global = false } = {}) {
    const tile = this.tile;
    if (!tile) return;
    const query = {};
    for (const name of Object.keys(QUALITY_RANGES)) query[name] = global ? 0 : qualityValue(name, this.form.elements[name].value) ?? 0;
    this.note.textContent = 'applicazione…';
    const ends = tile.streamEnds;
    const res = await post(devicePath(tile.serial, 'stream-quality'), { query });
    if (this.tile !== tile) return;
    if (!res.ok) {
      this.note.textContent = `qualità non applicata: ${errorText(res)}`;
      toast(`${this.actions.name(tile.serial)}: ${errorText(res)}`, 'error');
      return;
    }
    this.ownQuality = true;
    if (global) await this._restartUnlessEnded(tile, ends);
    // What the stream took, which may be a value brought into its range.
    await this.readQuality(tile, global ? 'qualità globale in uso: valgono le impostazioni generali'
      : 'qualità di questo telefono in uso: resta anche dopo la chiusura');
  }

  _button(spec) {
    const serial = this.tile.serial;
    if (spec.keycode !== undefined) this.actions.command({ action: 'keyevent', serial, keycode: spec.keycode, metastate: 0 });
    else if (spec.rotate) this.actions.command({ action: 'rotate', serial });
    else if (spec.route) this.actions.rest(serial, spec.route, spec.confirm);
    else if (spec.screenshot) this.actions.screenshot(serial);
  }
}
