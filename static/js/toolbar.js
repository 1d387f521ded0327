// The header and the selection bar: farm counts, link state, search and
// status filter, column count, the broadcast switch, selection and bulk
// buttons, start and stop of every phone's video, the text box and the side
// panel toggles.
import { post, devicePath } from './api.js';

// 'poll': "/ws" is down but the device list still comes by REST.
const LINK_TEXT = { ws: 'collegato', poll: 'solo lettura', down: 'disconnesso' };

export class Toolbar {
  constructor(opts) {
    this.opts = opts;
    const $ = (id) => document.getElementById(id);
    this.el = {
      online: $('count-online'), total: $('count-total'), link: $('link'), search: $('search'),
      status: $('status-filter'), columns: $('columns'), columnsValue: $('columns-value'),
      broadcast: $('broadcast'), selectionCount: $('selection-count'), focusHint: $('focus-hint'),
      textForm: $('text-form'), textInput: $('text-input'),
    };
    this.el.search.addEventListener('input', () => opts.onFilter());
    this.el.status.addEventListener('change', () => opts.onFilter());
    let columnsTimer = null;
    this.el.columns.addEventListener('input', () => {
      const n = Number(this.el.columns.value);
      this.setColumns(n);
      clearTimeout(columnsTimer);
      columnsTimer = setTimeout(() => opts.onColumns(n), 400);
    });
    this.el.broadcast.addEventListener('change', () => opts.onBroadcast(this.el.broadcast.checked));
    document.getElementById('selection-bar').addEventListener('click', (ev) => this._selectionClick(ev));
    this.el.textForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const text = this.el.textInput.value;
      if (!text) return;
      opts.command({ action: 'text', text });
      this.el.textInput.value = '';
    });
    for (const name of ['macros', 'logs']) {
      const panel = document.getElementById(name);
      document.getElementById(`toggle-${name}`).addEventListener('click', (ev) => {
        panel.hidden = !panel.hidden;
        ev.currentTarget.classList.toggle('active', !panel.hidden);
        if (!panel.hidden) opts.panels[name]?.();
      });
    }
  }

  // The filter of the search box and the status menu, or null for none.
  filter() {
    const text = this.el.search.value.trim().toLowerCase();
    const status = this.el.status.value;
    if (!text && !status) return null;
    return (d) => (!status || d.status === status) &&
      (!text || [d.display_name, d.label, d.model, d.serial, ...(d.tags ?? [])]
        .some((v) => String(v ?? '').toLowerCase().includes(text)));
  }

  setColumns(n) {
    const cols = Math.min(20, Math.max(1, Math.round(n) || 5));
    this.el.columns.value = String(cols);
    this.el.columnsValue.textContent = String(cols);
    this.opts.grid.setColumns(cols);
  }

  setLink(link) {
    this.el.link.dataset.state = link;
    this.el.link.textContent = LINK_TEXT[link] ?? link;
  }

  render(devices, { broadcast, focused }) {
    const online = devices.filter((d) => d.status === 'online').length;
    this.el.online.textContent = String(online);
    this.el.total.textContent = String(devices.length);
    if (document.activeElement !== this.el.broadcast) this.el.broadcast.checked = broadcast;
    document.body.classList.toggle('broadcasting', broadcast);
    const selected = devices.filter((d) => d.selected).length;
    this.el.selectionCount.textContent = selected
      ? `${selected} ${selected === 1 ? 'telefono selezionato' : 'telefoni selezionati'}`
      : 'Nessun telefono selezionato';
    const device = devices.find((d) => d.serial === focused);
    const name = device ? device.display_name || device.serial : null;
    this.el.focusHint.textContent = !name ? 'Passa sopra un telefono per guidarlo'
      : broadcast ? `Guida: ${name} · gli altri online seguono` : `Tastiera e mouse: ${name}`;
  }

  _selectionClick(ev) {
    const btn = ev.target.closest('button');
    if (!btn) return;
    if (btn.dataset.streams) {
      this.opts.allStreams(btn.dataset.streams);
      return;
    }
    const devices = this.opts.devices();
    if (btn.dataset.select) {
      const on = btn.dataset.select === 'all';
      for (const d of devices) if (Boolean(d.selected) !== on && (!on || d.status === 'online')) this.opts.select(d.serial, on);
    } else if (btn.dataset.bulk) {
      const targets = devices.filter((d) => d.selected && d.status === 'online');
      if (!targets.length) return;
      if (btn.dataset.bulk === 'reboot' && !confirm(`Riavviare ${targets.length} telefoni?`)) return;
      for (const d of targets) post(devicePath(d.serial, btn.dataset.bulk));
    }
  }
}
