// Bulk actions: drop an APK or any file onto the page (the selection, or
// every online phone when none is selected) or onto one phone's card; the
// upload's transfer progress; the remote folder for pushes; reboot, wake and
// sleep all; a shell command on all; and a live table of each phone's step,
// fed by the service's "bulk_progress" pushes on "/ws".
import { post, errorText } from './api.js';
import { toast } from './toasts.js';
import { el } from './dom.js';
import { TargetPicker, targetSerials, targetText } from './targets.js';
import { nameOfSerial } from './names.js';

const STYLE = `
.bulk-panel { width: 380px; }
.bulk-panel .bulk-body { overflow: auto; padding: 8px 12px; display: flex; flex-direction: column; gap: 10px; }
.bulk-panel .bulk-drop { border: 2px dashed var(--line); border-radius: var(--radius); padding: 14px; text-align: center; color: var(--muted); cursor: pointer; }
.bulk-panel .bulk-drop:hover { border-color: var(--accent); }
.bulk-panel .bulk-row { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
.bulk-panel .bulk-row input[type=text] { flex: 1; min-width: 0; }
.bulk-panel label.bulk-field { display: flex; flex-direction: column; gap: 2px; font-size: 12px; }
.bulk-panel progress { width: 100%; }
.bulk-panel .bulk-title { font-size: 12px; color: var(--muted); }
.bulk-panel table { width: 100%; border-collapse: collapse; font-size: 12px; }
.bulk-panel td, .bulk-panel th { border-bottom: 1px solid var(--line); padding: 3px 4px; text-align: left; vertical-align: top; }
.bulk-panel td.detail { white-space: pre-wrap; word-break: break-all; max-width: 160px; }
.bulk-panel [data-state=ok] .state { color: var(--online); }
.bulk-panel [data-state=failed] .state { color: var(--danger); }
.bulk-panel [data-state=running] .state { color: var(--accent); }
body.bulk-dragging::after {
  content: 'Rilascia: APK da installare o file da inviare'; position: fixed; inset: 12px; z-index: 50;
  border: 3px dashed var(--accent); border-radius: 12px; display: flex; align-items: center; justify-content: center;
  font-size: 20px; color: var(--accent); background: rgba(0, 0, 0, .35); pointer-events: none;
}
.tile.bulk-drop-target { outline: 3px solid var(--accent); outline-offset: -3px; }
.bulk-panel .bulk-error { color: var(--danger); font-weight: 600; margin: 0; }
.bulk-panel .bulk-error:empty { display: none; }
`;

const STATE_TEXT = { queued: 'in coda', running: 'in corso', ok: 'ok', failed: 'errore' };
const OPERATION_TEXT = {
  install_apk: 'Installazione APK', push_file: 'Invio file', shell: 'Comando shell',
  reboot: 'Riavvio', wake: 'Accensione schermi', sleep: 'Spegnimento schermi',
};

// The service's rule for a push's folder on the phone.
export const remotePathAllowed = (path) => !path.includes('..') && /^\/(sdcard|data\/local\/tmp)\//.test(path);

export const isApk = (file) => /\.apk$/i.test(file?.name ?? '');

// POSTs one file as the form field "file", reporting the bytes sent.
export function uploadFile(url, file, onProgress) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url);
    xhr.responseType = 'json';
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress?.(e.loaded, e.total);
    };
    xhr.onload = () => {
      const data = xhr.response;
      resolve({ ok: xhr.status >= 200 && xhr.status < 300, status: xhr.status, data });
    };
    xhr.onerror = () => resolve({ ok: false, status: 0, data: { error: 'caricamento interrotto' } });
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export class BulkPanel {
  constructor() {
    this._injectStyle();
    this.root = this._buildPanel();
    this.button = this._buildButton();
    this.rows = new Map();
    this.operation = null;
    window.tessaro?.onMessage?.('bulk_progress', (msg) => this.onProgress(msg));
    this._watchDrops();
  }

  _injectStyle() {
    if (document.getElementById('bulk-panel-style')) return;
    document.head.append(el('style', { id: 'bulk-panel-style', text: STYLE }));
  }

  _buildButton() {
    const button = el('button', { id: 'toggle-bulk', class: 'btn', type: 'button', text: 'Azioni di gruppo',
      title: 'Installa APK, invia file e comandi su più telefoni' });
    const logs = document.getElementById('toggle-logs');
    if (logs) logs.before(button);
    else document.querySelector('.topbar')?.append(button);
    button.addEventListener('click', () => this.toggle());
    return button;
  }

  _buildPanel() {
    const aside = el('aside', { id: 'bulk', class: 'side bulk-panel', hidden: true });
    this.fileInput = el('input', { type: 'file', hidden: true, 'aria-label': 'File da caricare' });
    this.drop = el('div', { class: 'bulk-drop', role: 'button', tabindex: '0',
      text: 'Trascina qui un APK da installare o un file da inviare (o sulla pagina, o sulla scheda di un telefono), oppure fai clic per sceglierlo. Il file tiene il suo nome; uno con lo stesso nome sul telefono viene sostituito.' });
    this.remote = el('input', { type: 'text', class: 'bulk-remote', value: '/sdcard/Download/', 'aria-label': 'Cartella sul telefono' });
    this.progress = el('progress', { class: 'bulk-upload', max: '1', value: '0', hidden: true });
    this.progressText = el('span', { class: 'bulk-title bulk-upload-text' });
    this.shellInput = el('input', { type: 'text', class: 'bulk-shell', placeholder: 'es. getprop ro.build.version.release', 'aria-label': 'Comando shell' });
    this.title = el('p', { class: 'bulk-title bulk-op', text: 'Nessuna azione in corso' });
    this.error = el('p', { class: 'bulk-error', role: 'alert' });
    this.picker = new TargetPicker('Su');
    this.tbody = el('tbody');
    const table = el('table', { class: 'bulk-table' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Telefono' }), el('th', { text: 'Stato' }), el('th', { text: 'Dettaglio' }))),
      this.tbody);
    const plain = (action, text, cls = 'btn small') => el('button', { class: cls, type: 'button', 'data-bulk-action': action, text });
    aside.append(
      el('h2', { text: 'Azioni di gruppo' }),
      el('div', { class: 'bulk-body' },
        el('div', { class: 'bulk-row bulk-target' }, this.picker.el),
        this.drop, this.fileInput,
        el('label', { class: 'bulk-field' }, el('span', { text: 'Cartella sul telefono per i file (non APK)' }), this.remote),
        el('div', { class: 'bulk-row' }, this.progress, this.progressText),
        el('div', { class: 'bulk-row' }, plain('wake-all', 'Accendi schermi'), plain('sleep-all', 'Spegni schermi'),
          plain('reboot-all', 'Riavvia', 'btn small danger')),
        el('form', { class: 'bulk-row bulk-shell-form' }, this.shellInput, el('button', { class: 'btn small', type: 'submit', text: 'Esegui' })),
        this.error, this.title, table));
    (document.querySelector('.layout') ?? document.body).append(aside);

    this.drop.addEventListener('click', () => this.fileInput.click());
    this.drop.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        this.fileInput.click();
      }
    });
    this.fileInput.addEventListener('change', () => {
      const file = this.fileInput.files?.[0];
      this.fileInput.value = '';
      if (file) this.send(file);
    });
    aside.querySelector('.bulk-shell-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const command = this.shellInput.value.trim();
      if (command) this.runShell(command);
    });
    aside.addEventListener('click', (e) => {
      const action = e.target.closest('[data-bulk-action]')?.dataset.bulkAction;
      if (action) this.plain(action);
    });
    // Keys typed in the panel are the panel's, never a phone's.
    aside.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') e.stopPropagation();
    });
    return aside;
  }

  toggle(show = this.root.hidden) {
    this.root.hidden = !show;
    this.button.classList.toggle('active', show);
  }

  // The phones of the panel's target, or none with the reason shown here and as a toast.
  _targets() {
    const serials = targetSerials();
    this.error.textContent = serials.length ? '' : `Nessun telefono online in "${targetText()}": scegli altri telefoni in "Su"`;
    if (!serials.length) toast(this.error.textContent, 'error');
    return serials;
  }

  _failed(text) {
    this.error.textContent = text;
    toast(text, 'error');
  }

  async plain(action) {
    const serial = this._targets();
    if (!serial.length) return;
    if (action === 'reboot-all' && !window.confirm(`Riavviare ${targetText()}?`)) return;
    const res = await post(`/api/bulk/${action}`, { query: { serial } });
    if (!res.ok) this._failed(`Azione non riuscita: ${errorText(res)}`);
  }

  async runShell(command) {
    const serial = this._targets();
    if (!serial.length) return;
    const res = await post('/api/bulk/shell', { query: { command, serial } });
    if (!res.ok) this._failed(`Comando non riuscito: ${errorText(res)}`);
  }

  // Uploads `file`: an APK is installed, anything else pushed to the remote
  // folder. `serial` narrows it to that phone.
  async send(file, serial) {
    this.toggle(true);
    const apk = isApk(file);
    const serials = serial ? [serial] : this._targets();
    if (!serials.length) return { ok: false, status: 0, data: { error: 'nessun telefono' } };
    // The service refuses such a folder before reading the upload, which a
    // browser may see only as a dropped connection: say it here instead.
    if (!apk && !remotePathAllowed(this.remote.value.trim())) {
      this._failed('Invio non riuscito: percorso remoto non consentito (solo /sdcard/… o /data/local/tmp/…)');
      return { ok: false, status: 400, data: { error: 'percorso remoto non consentito' } };
    }
    const params = new URLSearchParams();
    if (!apk) params.set('remote_path', this.remote.value.trim());
    for (const s of serials) params.append('serial', s);
    const route = apk ? '/api/bulk/install-apk' : '/api/bulk/push-file';
    const url = params.size ? `${route}?${params}` : route;
    this.progress.hidden = false;
    this.progress.value = 0;
    this.progressText.textContent = `Caricamento di ${file.name}…`;
    const res = await uploadFile(url, file, (sent, total) => {
      this.progress.value = total ? sent / total : 0;
      this.progressText.textContent = `Caricamento di ${file.name}: ${Math.round((sent / total) * 100)}%`;
    });
    this.progress.value = 1;
    if (!res.ok) {
      this.progressText.textContent = `${file.name}: ${errorText(res)}`;
      this._failed(`${apk ? 'Installazione' : 'Invio'} non riuscito: ${errorText(res)}`);
      return res;
    }
    this.error.textContent = '';
    const results = Object.values(res.data?.results ?? {});
    const good = results.filter((r) => r === 'ok').length;
    // A pushed file keeps its name; one of that name on the phone is replaced.
    const where = apk ? '' : ` → ${this._remoteFile(file.name)}`;
    this.progressText.textContent = `${file.name}: ${good}/${res.data?.total ?? results.length} ok${where}`;
    toast(`${file.name}: ${good} ok, ${results.length - good} falliti`, good === results.length ? 'success' : 'warn');
    return res;
  }

  onProgress(msg) {
    if (msg.operation_id !== this.operation) {
      this.operation = msg.operation_id;
      this.rows.clear();
      this.tbody.replaceChildren();
    }
    this.title.textContent = `${OPERATION_TEXT[msg.operation] ?? msg.operation}: ${msg.completed}/${msg.total} completati`;
    let row = this.rows.get(msg.serial);
    if (!row) {
      row = el('tr', { 'data-serial': msg.serial },
        el('td', { class: 'phone', text: this._name(msg.serial) }), el('td', { class: 'state' }), el('td', { class: 'detail' }));
      this.rows.set(msg.serial, row);
      this.tbody.append(row);
    }
    row.dataset.state = msg.state;
    row.querySelector('.state').textContent = STATE_TEXT[msg.state] ?? msg.state;
    row.querySelector('.detail').textContent = msg.detail ?? '';
  }

  // Where a pushed file lands: in the folder under its own name.
  _remoteFile(name) {
    const remote = this.remote.value.trim();
    return remote.endsWith('/') ? remote + name : remote;
  }

  _name(serial) {
    return nameOfSerial(serial);
  }

  // Files dragged from the desktop, never the cards dragged to reorder.
  _watchDrops() {
    const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
    let depth = 0;
    let target = null;
    const mark = (tile) => {
      if (target === tile) return;
      target?.classList.remove('bulk-drop-target');
      target = tile;
      target?.classList.add('bulk-drop-target');
    };
    const clear = () => {
      depth = 0;
      document.body.classList.remove('bulk-dragging');
      mark(null);
    };
    document.addEventListener('dragenter', (e) => {
      if (!hasFiles(e)) return;
      depth += 1;
      document.body.classList.add('bulk-dragging');
    }, true);
    document.addEventListener('dragleave', (e) => {
      if (!hasFiles(e)) return;
      depth -= 1;
      if (depth <= 0) clear();
    }, true);
    document.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      mark(e.target.closest?.('.tile[data-serial]') ?? null);
    }, true);
    document.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      const tile = e.target.closest?.('.tile[data-serial]');
      clear();
      // A card of the selection stands for the selection; any other card for its phone.
      const selected = window.tessaro?.selectedSerials?.() ?? [];
      const serial = tile && !selected.includes(tile.dataset.serial) ? tile.dataset.serial : undefined;
      const files = [...(e.dataTransfer.files ?? [])];
      if (!files.length) return;
      // One upload at a time: the phones take them in turn anyway.
      (async () => {
        for (const file of files) await this.send(file, serial);
      })();
    }, true);
  }
}

export function mountBulkPanel() {
  return new BulkPanel();
}
