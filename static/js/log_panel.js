// The log panel: the service's history when the page opens, then the
// entries "/ws" pushes; filters by level, by phone and by text; a pause that
// holds new entries back; "Salva" downloads everything as JSON Lines.
import { get } from './api.js';
import { timeText } from './format.js';

const MAX_ENTRIES = 2000;
const HISTORY_LIMIT = 1000;
const LEVEL_TEXT = { info: 'info', warn: 'avviso', error: 'errore', success: 'ok' };

const entryKey = (e) => `${e.ts}|${e.level}|${e.serial ?? ''}|${e.message}`;

// The history followed by the live entries it does not hold already (those
// that arrived while it was being fetched).
export function mergeHistory(history, live) {
  const seen = new Set(history.map(entryKey));
  return [...history, ...live.filter((e) => !seen.has(entryKey(e)))];
}

// One entry per line, as the service writes its own log export.
export function jsonLines(entries) {
  return entries.map((e) => JSON.stringify({ ts: e.ts, level: e.level, serial: e.serial ?? null, message: e.message })).join('\n') + (entries.length ? '\n' : '');
}

export function entryMatches(entry, { level, phone, text }) {
  if (level && entry.level !== level) return false;
  if (phone && entry.serial !== phone) return false;
  if (text && !`${entry.message} ${entry.serial ?? ''}`.toLowerCase().includes(text)) return false;
  return true;
}

export class LogPanel {
  constructor(root) {
    this.root = root;
    this.list = root.querySelector('.log-list');
    this.levelSelect = root.querySelector('.log-level');
    this.phoneSelect = root.querySelector('.log-phone');
    this.search = root.querySelector('.log-search');
    this.pauseButton = root.querySelector('.log-pause');
    this.saveButton = root.querySelector('.log-save');
    this.counter = root.querySelector('.log-count');
    this.emptyNote = root.querySelector('.log-empty');
    this.entries = [];
    this.held = [];
    this.paused = false;
    this.historyLoaded = false;
    this.phoneNames = new Map();
    this.levelSelect.addEventListener('change', () => this._rerender());
    this.phoneSelect.addEventListener('change', () => this._rerender());
    this.search.addEventListener('input', () => this._rerender());
    this.pauseButton.addEventListener('click', () => this.setPaused(!this.paused));
    this.saveButton.addEventListener('click', () => this.save());
    // A hidden list cannot scroll: the newest lines show when the panel opens.
    new MutationObserver(() => {
      if (!root.hidden) this.list.scrollTop = this.list.scrollHeight;
    }).observe(root, { attributes: true, attributeFilter: ['hidden'] });
  }

  // The service's recent history, oldest first.
  async loadHistory() {
    const res = await get('/api/logs', { query: { limit: HISTORY_LIMIT } });
    this.historyLoaded = true;
    if (!res.ok || !Array.isArray(res.data)) return false;
    this.entries = mergeHistory(res.data, this.entries).slice(-MAX_ENTRIES);
    for (const e of this.entries) this._notePhone(e.serial);
    this._rerender();
    return true;
  }

  _filter() {
    return { level: this.levelSelect.value, phone: this.phoneSelect.value, text: this.search.value.trim().toLowerCase() };
  }

  _row(entry) {
    const row = document.createElement('li');
    row.className = `log-row level-${entry.level}`;
    const cells = [
      ['log-time', timeText(entry.ts)],
      ['log-level-tag', LEVEL_TEXT[entry.level] ?? entry.level],
      ['log-serial', entry.serial ? this.phoneNames.get(entry.serial) || entry.serial : '—'],
      ['log-message', entry.message],
    ];
    for (const [cls, text] of cells) {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = text;
      row.append(span);
    }
    if (entry.serial) row.dataset.serial = entry.serial;
    return row;
  }

  _notePhone(serial, name) {
    if (!serial) return;
    let option = [...this.phoneSelect.options].find((o) => o.value === serial);
    if (!option) {
      option = document.createElement('option');
      option.value = serial;
      this.phoneSelect.append(option);
    }
    const text = name && name !== serial ? `${name} (${serial})` : serial;
    if (option.textContent !== text) option.textContent = text;
  }

  // Every phone of the list can be chosen, with its label, even before it logged anything.
  setPhones(devices) {
    for (const d of devices) {
      const name = d.display_name || d.label || '';
      if (this.phoneNames.get(d.serial) === name) continue;
      this.phoneNames.set(d.serial, name);
      this._notePhone(d.serial, name);
    }
  }

  add(entry) {
    if (!entry || typeof entry !== 'object') return;
    this._notePhone(entry.serial, this.phoneNames.get(entry.serial));
    if (this.paused) {
      this.held.push(entry);
      if (this.held.length > MAX_ENTRIES) this.held.splice(0, this.held.length - MAX_ENTRIES);
      this._count();
      return;
    }
    this._append(entry);
  }

  _append(entry) {
    this.entries.push(entry);
    if (this.entries.length > MAX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_ENTRIES);
    if (!entryMatches(entry, this._filter())) return;
    const atBottom = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
    this.list.append(this._row(entry));
    while (this.list.childElementCount > MAX_ENTRIES) this.list.firstElementChild.remove();
    if (atBottom) this.list.scrollTop = this.list.scrollHeight;
    this._showEmpty();
  }

  // A filter or search that matches nothing says so instead of a blank list.
  _showEmpty() {
    if (this.emptyNote) this.emptyNote.hidden = this.list.childElementCount > 0;
  }

  setPaused(on) {
    this.paused = on;
    this.pauseButton.textContent = on ? 'Riprendi' : 'Pausa';
    this.pauseButton.classList.toggle('active', on);
    this.pauseButton.setAttribute('aria-pressed', String(on));
    if (!on) {
      const held = this.held;
      this.held = [];
      for (const e of held) this._append(e);
    }
    this._count();
  }

  _count() {
    this.counter.textContent = this.paused && this.held.length ? `${this.held.length} nuove in attesa` : '';
  }

  // Everything the panel holds, the held-back entries included.
  save() {
    const blob = new Blob([jsonLines([...this.entries, ...this.held])], { type: 'application/x-ndjson' });
    const stamp = new Date().toISOString().replace(/[-:]/g, '').replace('T', '-').slice(0, 15);
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = `tessaro-log-${stamp}.jsonl`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  _rerender() {
    const filter = this._filter();
    this.list.replaceChildren(...this.entries.filter((e) => entryMatches(e, filter)).map((e) => this._row(e)));
    this.list.scrollTop = this.list.scrollHeight;
    this._showEmpty();
  }
}
