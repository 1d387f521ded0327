// The balances panel: read the selected or all online phones with a progress
// bar fed by the progress route, the table of readings (phone, bookmaker,
// user, balance, time), the snapshot download for the ledger site, and the
// ledger nicknames with a sync each and a sync of all.
import { get, post, errorText } from './api.js';
import { toast } from './toasts.js';
import { el } from './dom.js';

const STYLE = `
.balances-panel { width: 440px; }
.balances-panel .balances-body { overflow: auto; padding: 8px 12px; display: flex; flex-direction: column; gap: 10px; }
.balances-panel .balances-actions { display: flex; gap: 6px; flex-wrap: wrap; }
.balances-panel .balances-progress { display: flex; gap: 8px; align-items: center; font-size: 12px; color: var(--muted); }
.balances-panel .balances-progress progress { flex: 1; height: 10px; }
.balances-panel table { width: 100%; border-collapse: collapse; font-size: 12px; }
.balances-panel th, .balances-panel td { border-bottom: 1px solid var(--line); padding: 3px 4px; text-align: left; }
.balances-panel td.saldo { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
.balances-panel td.missing { color: var(--muted); }
.balances-panel .balances-note { font-size: 12px; color: var(--muted); }
.balances-panel .balances-error { font-size: 12px; color: var(--danger); }
.balances-panel h3 { font-size: 13px; margin: 6px 0 0; }
.balances-panel .ledger-list { list-style: none; margin: 0; padding: 0; display: flex; flex-direction: column; gap: 4px; }
.balances-panel .ledger-list li { display: flex; gap: 6px; align-items: center; font-size: 12px; }
.balances-panel .ledger-list .nick { flex: 0 0 120px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; }
.balances-panel .ledger-list .outcome { flex: 1; }
.balances-panel .outcome.ok { color: var(--online); }
.balances-panel .outcome.ko { color: var(--danger); }
`;

const PROGRESS_EVERY_MS = 300;

// "1234.50" as the operator reads it: "1.234,50 €".
export function formatSaldo(saldo) {
  if (saldo === null || saldo === undefined || saldo === '') return '—';
  const [whole, decimals = '00'] = String(saldo).split('.');
  return `${whole.replace(/\B(?=(\d{3})+(?!\d))/g, '.')},${decimals} €`;
}

// The file name of a Content-Disposition header, or the fallback.
export function downloadName(disposition, fallback) {
  const m = /filename="?([^";]+)"?/i.exec(disposition ?? '');
  return m ? m[1] : fallback;
}

// The rows of the table from the balance state map (serial -> entry).
export function rowsFromState(balances) {
  return Object.entries(balances ?? {}).map(([serial, b]) => ({
    serial,
    nome: b.nome || serial,
    bookmaker: b.bookmaker ?? '',
    username: b.username ?? '',
    saldo: b.saldo || null,
    time: String(b.timestamp ?? '').replace('T', ' '),
  }));
}

// One line for a ledger sync result.
export function syncOutcomeText(result) {
  if (result.ok) return `sincronizzato ${formatSaldo(result.saldo)} (${result.bookmaker}, conto ${result.accountId})`;
  return result.error ?? 'errore';
}

export class BalancesPanel {
  constructor() {
    this.reading = false;
    this.rows = [];
  }

  mount() {
    if (!document.getElementById('balances-panel-style')) {
      document.head.append(el('style', { id: 'balances-panel-style', text: STYLE }));
    }
    this.button = el('button', { id: 'toggle-balances', class: 'btn', type: 'button', text: 'Saldi' });
    const logsButton = document.getElementById('toggle-logs');
    logsButton.parentNode.insertBefore(this.button, logsButton);

    this.readSelected = el('button', { class: 'btn small', type: 'button', 'data-read': 'selected', text: 'Leggi selezionati' });
    this.readAll = el('button', { class: 'btn small', type: 'button', 'data-read': 'all', text: 'Leggi tutti' });
    this.download = el('button', { class: 'btn small', type: 'button', 'data-download': 'csv', text: 'Scarica CSV', title: 'Il file da importare nel sito Ledger' });
    this.bar = el('progress', { max: '1', value: '0' });
    this.progressText = el('span', { class: 'progress-text', text: '' });
    this.progress = el('div', { class: 'balances-progress', hidden: true }, this.bar, this.progressText);
    this.note = el('div', { class: 'read-note balances-note', text: '' });
    this.tbody = el('tbody');
    const table = el('table', { class: 'balances-table' },
      el('thead', {}, el('tr', {}, ...['Telefono', 'Bookmaker', 'Utente', 'Saldo', 'Ora'].map((t) => el('th', { text: t })))),
      this.tbody);

    this.ledgerList = el('ul', { class: 'ledger-list' });
    this.syncAll = el('button', { class: 'btn small', type: 'button', 'data-sync': 'all', text: 'Sincronizza tutti' });
    this.ledgerNote = el('div', { class: 'balances-note', text: '' });

    this.root = el('aside', { id: 'balances', class: 'side balances-panel', hidden: true, 'aria-label': 'Saldi' },
      el('h2', { text: 'Saldi' }),
      el('div', { class: 'balances-body' },
        el('div', { class: 'balances-actions' }, this.readSelected, this.readAll, this.download),
        this.progress, this.note, table,
        el('h3', { text: 'Ledger' }),
        el('div', { class: 'balances-actions' }, this.syncAll),
        this.ledgerNote, this.ledgerList));
    const logs = document.getElementById('logs');
    logs.parentNode.insertBefore(this.root, logs);

    this.button.addEventListener('click', () => this.toggle());
    this.readSelected.addEventListener('click', () => this.read(true));
    this.readAll.addEventListener('click', () => this.read(false));
    this.download.addEventListener('click', () => this.saveCsv());
    this.syncAll.addEventListener('click', () => this.sync(null));
  }

  toggle() {
    this.root.hidden = !this.root.hidden;
    this.button.classList.toggle('active', !this.root.hidden);
    if (!this.root.hidden) {
      if (!this.reading) this.loadState();
      this.loadNicknames();
    }
  }

  async loadState() {
    const res = await get('/api/balances');
    if (res.ok) this.showRows(rowsFromState(res.data.balances));
  }

  showRows(rows) {
    this.rows = rows;
    this.tbody.replaceChildren(...rows.map((r) => el('tr', { 'data-serial': r.serial },
      el('td', { text: r.nome, title: r.serial }),
      el('td', { text: r.bookmaker || '—' }),
      el('td', { text: r.username || '—' }),
      el('td', { class: r.saldo ? 'saldo' : 'saldo missing', text: formatSaldo(r.saldo) }),
      el('td', { text: r.time }))));
  }

  setProgress(p) {
    this.progress.hidden = false;
    this.bar.max = Math.max(1, p.total);
    this.bar.value = p.done;
    this.progressText.textContent = `${p.done}/${p.total}${p.running && p.current ? ` · ${p.current}` : ''}`;
  }

  async read(selectedOnly) {
    if (this.reading) return;
    const serials = selectedOnly ? (window.tessaro?.selectedSerials() ?? []) : [];
    if (selectedOnly && !serials.length) {
      toast('Nessun telefono selezionato', 'warn');
      return;
    }
    this.reading = true;
    this.readSelected.disabled = this.readAll.disabled = true;
    this.note.textContent = 'Lettura in corso…';
    this.setProgress({ done: 0, total: selectedOnly ? serials.length : 0, running: true, current: '' });
    let polling = true;
    const poll = async () => {
      while (polling) {
        const p = await get('/api/balances/progress');
        if (p.ok && polling) this.setProgress(p.data);
        await new Promise((r) => setTimeout(r, PROGRESS_EVERY_MS));
      }
    };
    const poller = poll();
    const res = await post('/api/balances/read', selectedOnly ? { json: { serials } } : {});
    polling = false;
    await poller;
    this.reading = false;
    this.readSelected.disabled = this.readAll.disabled = false;
    if (!res.ok) {
      this.note.textContent = '';
      toast(`Lettura saldi fallita: ${errorText(res)}`, 'error');
      return;
    }
    const results = res.data.results ?? [];
    const found = results.filter((r) => r.saldo).length;
    this.setProgress({ done: results.length, total: results.length, running: false, current: '' });
    const time = new Date().toLocaleString('it-IT');
    this.showRows(results.map((r) => ({ serial: r.serial, nome: r.nome || r.serial, bookmaker: r.bookmaker,
      username: r.username, saldo: r.saldo, time })));
    this.note.textContent = res.data.save_error
      ? res.data.save_error
      : `${found} saldi letti su ${results.length}, ${res.data.saved} salvati`;
    this.note.className = `read-note ${res.data.save_error ? 'balances-error' : 'balances-note'}`;
  }

  async saveCsv() {
    const res = await fetch('/api/balances/csv', { cache: 'no-store' }).catch(() => null);
    if (!res || !res.ok) {
      toast('Nessuna lettura saldi registrata', 'warn');
      return;
    }
    const blob = await res.blob();
    const a = el('a', { href: URL.createObjectURL(blob), download: downloadName(res.headers.get('content-disposition'), 'saldi_ledger.csv') });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  }

  async loadNicknames() {
    const res = await get('/api/ledger/nicknames');
    const names = res.ok ? res.data.nicknames ?? [] : [];
    this.syncAll.disabled = !names.length;
    this.ledgerNote.textContent = names.length ? '' : 'Nessun conto Ledger caricato (ledger_accounts.csv)';
    this.ledgerList.replaceChildren(...names.map((name) => {
      const outcome = el('span', { class: 'outcome', text: '' });
      const button = el('button', { class: 'btn small', type: 'button', 'data-sync': name, text: 'Sincronizza' });
      button.addEventListener('click', () => this.sync(name));
      return el('li', { 'data-nickname': name }, el('span', { class: 'nick', text: name }), button, outcome);
    }));
  }

  showOutcome(result) {
    const row = [...this.ledgerList.children].find((li) => li.dataset.nickname === result.nickname);
    const outcome = row?.querySelector('.outcome');
    if (!outcome) return;
    outcome.textContent = syncOutcomeText(result);
    outcome.className = `outcome ${result.ok ? 'ok' : 'ko'}`;
  }

  async sync(nickname) {
    this.ledgerNote.textContent = nickname ? `Sincronizzo ${nickname}…` : 'Sincronizzo tutti…';
    const res = await post('/api/ledger/sync', { json: nickname ? { nickname } : { all: true } });
    if (res.status !== 200 || !res.data) {
      this.ledgerNote.textContent = '';
      toast(`Sincronizzazione fallita: ${errorText(res)}`, 'error');
      return;
    }
    if (nickname) {
      this.showOutcome(res.data);
      this.ledgerNote.textContent = '';
    } else {
      for (const r of res.data.results ?? []) this.showOutcome(r);
      this.ledgerNote.textContent = res.data.message ?? '';
    }
  }
}

export function mountBalancesPanel() {
  const panel = new BalancesPanel();
  panel.mount();
  return panel;
}
