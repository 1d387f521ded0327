// The header and the selection bar: farm counts, link state, search and
// status filter, column count, the broadcast switch, selection and bulk
// buttons, start and stop of every phone's video, the text box and the side
// panel toggles.
import { post, devicePath } from './api.js';
import { deviceFilter, allTags } from './device_filters.js';
import { targetSerials, targetText } from './targets.js';
import { viewPref, setViewPref } from './view_prefs.js';
import { toast } from './toasts.js';
import { inBar } from './overflow_bar.js';

export const MAX_COLUMNS = 20;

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
      textForm: $('text-form'), textInput: $('text-input'), tag: $('tag-filter'), sort: $('sort'),
      selectTag: $('select-tag'),
    };
    this.el.search.addEventListener('input', () => opts.onFilter());
    this.el.status.addEventListener('change', () => opts.onFilter());
    this.el.tag.addEventListener('change', () => opts.onFilter());
    this.el.sort.value = localStorage.getItem('tessaro.sort') || 'manual';
    this.el.sort.addEventListener('change', () => {
      localStorage.setItem('tessaro.sort', this.el.sort.value);
      opts.onFilter();
    });
    this.el.selectTag.addEventListener('change', () => {
      const tag = this.el.selectTag.value;
      this.el.selectTag.value = '';
      if (!tag) return;
      for (const d of opts.devices()) {
        const on = (d.tags ?? []).includes(tag);
        if (Boolean(d.selected) !== on) opts.select(d.serial, on);
      }
    });
    let columnsTimer = null;
    this.el.columns.addEventListener('input', () => {
      const n = Number(this.el.columns.value);
      this.setColumns(n);
      clearTimeout(columnsTimer);
      columnsTimer = setTimeout(() => opts.onColumns(n), 400);
    });
    this.el.broadcast.addEventListener('change', () => opts.onBroadcast(this.el.broadcast.checked));
    // Compact tiles are this browser's own choice.
    this.compact = $('compact');
    const setCompact = (on) => {
      document.body.classList.toggle('compact', on);
      this.compact.setAttribute('aria-pressed', String(on));
      this.compact.classList.toggle('active', on);
    };
    setCompact(Boolean(viewPref('compact', false)));
    this.compact.addEventListener('click', () => {
      const on = !document.body.classList.contains('compact');
      setCompact(on);
      setViewPref('compact', on);
    });
    // The bar's buttons may sit in its "⋯" menu: listen wherever they are.
    const bar = document.getElementById('selection-bar');
    document.addEventListener('click', (ev) => {
      if (inBar(bar, ev.target)) this._selectionClick(ev);
    });
    this.el.textForm.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const text = this.el.textInput.value;
      if (!text) return;
      if (!opts.focused() && !opts.lastFocus?.()) {
        toast('Passa prima il puntatore sul telefono che deve ricevere il testo', 'warn');
        return;
      }
      opts.command({ action: 'text', text });
      this.el.textInput.value = '';
    });
    for (const name of ['macros', 'logs', 'settings']) {
      const panel = document.getElementById(name);
      document.getElementById(`toggle-${name}`).addEventListener('click', (ev) => {
        panel.hidden = !panel.hidden;
        ev.currentTarget.classList.toggle('active', !panel.hidden);
        if (!panel.hidden) opts.panels[name]?.();
      });
    }
  }

  // The filter of the search box and the status and tag menus, or null for none.
  filter() {
    return deviceFilter({ text: this.el.search.value, status: this.el.status.value, tag: this.el.tag.value });
  }

  sort() {
    return this.el.sort.value;
  }

  setSort(sort) {
    this.el.sort.value = sort;
    localStorage.setItem('tessaro.sort', sort);
  }

  // The tag menus list the farm's tags; a chosen tag that vanished stays until changed.
  _renderTags(devices) {
    const tags = allTags(devices);
    const key = tags.join('\u0000');
    if (key === this.tagsKey) return;
    this.tagsKey = key;
    for (const [select, first] of [[this.el.tag, 'Tutti i tag'], [this.el.selectTag, 'Seleziona per tag…']]) {
      const current = select.value;
      const names = current && !tags.includes(current) ? [...tags, current] : tags;
      select.replaceChildren(new Option(first, ''), ...names.map((t) => new Option(t, t)));
      select.value = current;
    }
  }

  // The count in its range; a count that had to change says what it became.
  setColumns(n, { tell = false } = {}) {
    const cols = Math.min(MAX_COLUMNS, Math.max(1, Math.round(n) || 5));
    this.el.columns.value = String(cols);
    this.el.columnsValue.textContent = String(cols);
    this.opts.grid.setColumns(cols);
    if (tell && cols !== Number(n)) toast(`colonne: ${cols}, ${cols === MAX_COLUMNS ? 'il massimo' : 'il minimo'}`, 'info');
    return cols;
  }

  setLink(link) {
    this.el.link.dataset.state = link;
    this.el.link.textContent = LINK_TEXT[link] ?? link;
  }

  render(devices, { broadcast, keys, leader, fullscreen }) {
    this._renderTags(devices);
    const online = devices.filter((d) => d.status === 'online').length;
    this.el.online.textContent = String(online);
    this.el.total.textContent = String(devices.length);
    if (document.activeElement !== this.el.broadcast) this.el.broadcast.checked = broadcast;
    document.body.classList.toggle('broadcasting', broadcast);
    const selected = devices.filter((d) => d.selected).length;
    this.el.selectionCount.textContent = selected
      ? `${selected} ${selected === 1 ? 'telefono selezionato' : 'telefoni selezionati'}`
      : 'Nessun telefono selezionato';
    const nameOf = (serial) => {
      const device = devices.find((d) => d.serial === serial);
      return device ? device.display_name || device.serial : null;
    };
    const name = nameOf(keys);
    const where = fullscreen ? 'schermo intero' : 'puntatore sullo schermo';
    const followers = selected ? 'i selezionati seguono' : 'gli altri online seguono';
    // While broadcasting the phone last under the pointer leads.
    const lead = nameOf(keys ?? leader);
    this.el.focusHint.textContent = broadcast && lead ? `Guida: ${lead} · ${followers}${name ? '' : ' · tastiera: la pagina'}`
      : !name ? 'Tastiera: la pagina · passa sopra uno schermo per guidare quel telefono'
        : `Tastiera e mouse: ${name} (${where})`;
    document.body.dataset.keys = name ? 'phone' : 'page';
  }

  _selectionClick(ev) {
    const btn = ev.target.closest('button');
    if (!btn) return;
    if (btn.dataset.streams) {
      this.opts.allStreams(btn.dataset.streams);
      return;
    }
    if (btn.dataset.reset) {
      this.opts.resetMarks(btn.dataset.reset);
      return;
    }
    const devices = this.opts.devices();
    if (btn.dataset.select) {
      // "All" means the online phones the filter shows.
      const on = btn.dataset.select === 'all';
      const shown = this.filter() ?? (() => true);
      for (const d of devices) if (Boolean(d.selected) !== on && (!on || (d.status === 'online' && shown(d)))) this.opts.select(d.serial, on);
    } else if (btn.dataset.bulk) {
      // The phones of the bar's target choice ("selezionati (n)", "tutti (n)", a PC).
      const targets = targetSerials();
      if (!targets.length) {
        toast(`Nessun telefono online in "${targetText()}": scegli altri telefoni in "Azioni su"`, 'error');
        return;
      }
      if (btn.dataset.bulk === 'reboot' && !confirm(`Riavviare ${targetText()}?`)) return;
      for (const serial of targets) post(devicePath(serial, btn.dataset.bulk));
    }
  }
}
