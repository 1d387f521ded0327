// The log panel: the service's log entries as they arrive, filtered by
// level and by phone.
import { timeText } from './format.js';

const MAX_ENTRIES = 1000;
const LEVEL_TEXT = { info: 'info', warn: 'avviso', error: 'errore', success: 'ok' };

export class LogPanel {
  constructor(root) {
    this.root = root;
    this.list = root.querySelector('.log-list');
    this.levelSelect = root.querySelector('.log-level');
    this.phoneSelect = root.querySelector('.log-phone');
    this.entries = [];
    this.phones = new Set();
    this.levelSelect.addEventListener('change', () => this._rerender());
    this.phoneSelect.addEventListener('change', () => this._rerender());
  }

  _matches(entry) {
    const level = this.levelSelect.value;
    const phone = this.phoneSelect.value;
    return (!level || entry.level === level) && (!phone || entry.serial === phone);
  }

  _row(entry) {
    const row = document.createElement('li');
    row.className = `log-row level-${entry.level}`;
    const cells = [
      ['log-time', timeText(entry.ts)],
      ['log-level-tag', LEVEL_TEXT[entry.level] ?? entry.level],
      ['log-serial', entry.serial || '—'],
      ['log-message', entry.message],
    ];
    for (const [cls, text] of cells) {
      const span = document.createElement('span');
      span.className = cls;
      span.textContent = text;
      row.append(span);
    }
    return row;
  }

  add(entry) {
    this.entries.push(entry);
    if (this.entries.length > MAX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_ENTRIES);
    if (entry.serial && !this.phones.has(entry.serial)) {
      this.phones.add(entry.serial);
      const option = document.createElement('option');
      option.value = option.textContent = entry.serial;
      this.phoneSelect.append(option);
    }
    if (!this._matches(entry)) return;
    const atBottom = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
    this.list.append(this._row(entry));
    while (this.list.childElementCount > MAX_ENTRIES) this.list.firstElementChild.remove();
    if (atBottom) this.list.scrollTop = this.list.scrollHeight;
  }

  _rerender() {
    this.list.replaceChildren(...this.entries.filter((e) => this._matches(e)).map((e) => this._row(e)));
    this.list.scrollTop = this.list.scrollHeight;
  }
}
