// The settings panel: every setting the service lets the dashboard change,
// each with its range, saved in one POST; "Applica a tutti gli stream"
// restarts every video with the saved values; the export downloads the
// settings with the phones' labels and tags.
import { get, post, errorText } from './api.js';
import { toast } from './toasts.js';

// The settings the service accepts, in its order, with the ranges it clamps to.
export const SETTING_FIELDS = [
  { key: 'poll_interval_s', label: 'Intervallo di scansione (s)', short: 'intervallo di scansione', type: 'int', min: 1, help: 'secondi tra due letture della lista dei telefoni' },
  { key: 'max_concurrent_installs', label: 'Installazioni in parallelo', type: 'int', min: 1, help: 'vale dal prossimo avvio del servizio' },
  { key: 'max_concurrent_adb_commands', label: 'Comandi adb in parallelo', short: 'comandi adb in parallelo', type: 'int', min: 1, max: 64, help: 'su tutta la farm; i comandi di un telefono vanno sempre uno alla volta' },
  { key: 'grid_columns', label: 'Colonne della griglia', short: 'colonne', type: 'int', min: 1, max: 20, help: 'per i browser che non hanno scelto le loro colonne' },
  { key: 'start_with_windows', label: "Avvia all'accesso", type: 'bool', help: "avvia Tessaro quando l'utente accede al PC" },
  { key: 'start_minimized', label: 'Avvia ridotto a icona', type: 'bool', help: 'letto al prossimo avvio' },
  { key: 'minimize_to_tray', label: "Riduci nell'area di notifica", type: 'bool', help: 'letto al prossimo avvio' },
  { key: 'stream.max_size', label: 'Dimensione max video (px)', type: 'int', min: 240, max: 1920 },
  { key: 'stream.max_fps', label: 'Fotogrammi al secondo', type: 'int', min: 1, max: 60 },
  { key: 'stream.bit_rate', label: 'Bit rate (bit/s)', type: 'int', min: 50000, max: 20000000, step: 50000 },
  { key: 'stream.video_codec', label: 'Codec video', type: 'choice', choices: [['h264', 'H.264'], ['h265', 'H.265']] },
  { key: 'stream.software_encoder', label: 'Encoder software', type: 'bool', help: "l'encoder H.264 software del telefono" },
];

// Shown, not editable: the service takes them from its own start-up.
const READ_ONLY = [['host', 'Indirizzo di ascolto'], ['port', 'Porta'], ['adb_path', 'Programma adb'], ['adb_extra_ports', 'Porte adb aggiuntive']];

function read(settings, key) {
  return key.split('.').reduce((v, k) => (v == null ? undefined : v[k]), settings);
}

// The POST body of the form's values: whole numbers clamped to their
// ranges, nested stream keys under "stream".
export function settingsBody(values) {
  const body = {};
  for (const field of SETTING_FIELDS) {
    if (!(field.key in values)) continue;
    let value = values[field.key];
    if (field.type === 'int') {
      const n = Math.round(Number(value));
      if (!String(value).trim() || !Number.isFinite(n)) continue;
      value = Math.max(field.min ?? n, Math.min(field.max ?? n, n));
    } else if (field.type === 'bool') {
      value = Boolean(value);
    }
    const [head, tail] = field.key.split('.');
    if (tail) (body[head] ??= {})[tail] = value;
    else body[head] = value;
  }
  return body;
}

function rangeText(f) {
  if (f.type !== 'int') return '';
  if (f.max !== undefined) return `${f.min.toLocaleString('it-IT')}–${f.max.toLocaleString('it-IT')}`;
  return `almeno ${f.min}`;
}

// "colonne: 20, il massimo" for each number the service brought into its
// range instead of the value asked for.
export function changedValues(asked, saved) {
  const out = [];
  for (const f of SETTING_FIELDS) {
    if (f.type === 'bool' || !(f.key in asked)) continue;
    const wanted = Number(String(asked[f.key]).trim());
    const kept = Number(read(saved, f.key));
    if (!Number.isFinite(wanted) || !Number.isFinite(kept) || wanted === kept) continue;
    const bound = f.max !== undefined && kept === Number(f.max) ? ', il massimo' : f.min !== undefined && kept === Number(f.min) ? ', il minimo' : '';
    out.push(`${f.short ?? f.label.toLowerCase()}: ${kept}${bound}`);
  }
  return out;
}

export class SettingsPanel {
  // onSaved(settings): the saved settings as the service answers them.
  constructor(root, { onSaved } = {}) {
    this.root = root;
    this.onSaved = onSaved;
    this.settings = null;
    // index.html holds the panel and, after this part, "#settings-extra"
    // where other modules add their own rows.
    root.querySelector('.settings-host').innerHTML = `
      <h2>Impostazioni</h2>
      <form class="settings" novalidate>
        <div class="settings-body">
          <h3>Servizio</h3>
          ${SETTING_FIELDS.map((f, i) => (f.key === 'stream.max_size' ? '<h3>Video (tutti i telefoni)</h3>' : '') + this._fieldHtml(f, i)).join('')}
          <h3>Solo lettura</h3>
          <dl class="settings-readonly">${READ_ONLY.map(([k, label]) => `<dt>${label}</dt><dd data-readonly="${k}">—</dd>`).join('')}</dl>
        </div>
        <div class="settings-actions">
          <button class="btn" type="submit">Salva</button>
          <button class="btn" type="button" data-action="apply-stream" title="Salva e riavvia il video di ogni telefono online con questi valori">Applica a tutti gli stream</button>
          <a class="btn" href="/api/settings/export" download data-action="export" title="Scarica impostazioni, etichette e tag in un file JSON">Esporta</a>
        </div>
        <p class="settings-status muted" role="status"></p>
      </form>`;
    this.form = root.querySelector('form');
    this.status = root.querySelector('.settings-status');
    // Fields the operator changed since the last save: a reload of the
    // settings (the panel opening while the page's first load is still on
    // its way) shows the service's values everywhere else, never over them.
    this.edited = new Set();
    const markEdited = (ev) => {
      if (ev.target?.name) this.edited.add(ev.target.name);
    };
    this.form.addEventListener('input', markEdited);
    this.form.addEventListener('change', markEdited);
    this.form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      this.save();
    });
    root.querySelector('[data-action="apply-stream"]').addEventListener('click', () => this.applyStream());
  }

  _fieldHtml(f, i) {
    const id = `setting-${i}`;
    const help = [rangeText(f), f.help].filter(Boolean).join(' · ');
    let control;
    if (f.type === 'bool') {
      control = `<input id="${id}" name="${f.key}" type="checkbox" class="setting-switch">`;
    } else if (f.type === 'choice') {
      control = `<select id="${id}" name="${f.key}" class="select">${f.choices.map(([v, t]) => `<option value="${v}">${t}</option>`).join('')}</select>`;
    } else {
      control = `<input id="${id}" name="${f.key}" type="number" min="${f.min}"${f.max !== undefined ? ` max="${f.max}"` : ''} step="${f.step ?? 1}">`;
    }
    return `<div class="setting" data-setting="${f.key}"><label for="${id}">${f.label}</label>${control}${help ? `<small>${help}</small>` : ''}</div>`;
  }

  async load() {
    const res = await get('/api/settings');
    if (!res.ok || !res.data) {
      this.status.textContent = `Impostazioni non disponibili: ${errorText(res)}`;
      return null;
    }
    this.show(res.data);
    return res.data;
  }

  show(settings) {
    this.settings = settings;
    for (const f of SETTING_FIELDS) {
      if (this.edited.has(f.key)) continue;
      const input = this.form.elements[f.key];
      const value = read(settings, f.key);
      if (f.type === 'bool') input.checked = Boolean(value);
      else input.value = value ?? '';
    }
    for (const [key] of READ_ONLY) {
      const value = settings[key];
      this.root.querySelector(`[data-readonly="${key}"]`).textContent = value === undefined || value === '' ? '—' : String(value);
    }
  }

  // The fields that differ from what the service last answered: a save
  // touches nothing else (the run-at-login switch, say, only when flipped).
  values() {
    const out = {};
    for (const f of SETTING_FIELDS) {
      const input = this.form.elements[f.key];
      const value = f.type === 'bool' ? input.checked : input.value;
      const stored = this.settings ? read(this.settings, f.key) : undefined;
      if (stored !== undefined && (f.type === 'bool' ? Boolean(stored) === value : String(stored) === String(value).trim())) continue;
      out[f.key] = value;
    }
    return out;
  }

  async save({ quiet = false } = {}) {
    const body = settingsBody(this.values());
    if (!Object.keys(body).length) {
      this.status.textContent = 'Nessuna modifica da salvare';
      return true;
    }
    this.status.textContent = 'Salvataggio…';
    const res = await post('/api/settings', { json: body });
    if (!res.ok) {
      this.status.textContent = `Impostazioni non salvate: ${errorText(res)}`;
      toast(this.status.textContent, 'error');
      return false;
    }
    // The service clamps: show what it kept, and say what changed from what was asked.
    const asked = this.values();
    this.edited.clear();
    const saved = await this.load();
    const changed = saved ? changedValues(asked, saved) : [];
    const text = changed.length ? `Impostazioni salvate · ${changed.join(' · ')}` : 'Impostazioni salvate';
    this.status.textContent = text;
    if (!quiet || changed.length) toast(text, changed.length ? 'warn' : 'success');
    if (saved) this.onSaved?.(saved);
    return true;
  }

  // Saves one setting alone (the grid's column slider, say).
  async saveOne(body) {
    const res = await post('/api/settings', { json: body });
    if (!res.ok) {
      toast(`Impostazione non salvata: ${errorText(res)}`, 'error');
      return false;
    }
    // Only these fields: the others may hold edits not saved yet.
    for (const [key, value] of Object.entries(body)) {
      const input = this.form.elements[key];
      if (input && typeof value !== 'object') input.value = String(value);
    }
    return true;
  }

  async applyStream() {
    if (!(await this.save({ quiet: true }))) return;
    const res = await post('/api/settings/apply-stream');
    if (!res.ok) {
      toast(`Stream non riavviati: ${errorText(res)}`, 'error');
      return;
    }
    this.status.textContent = 'Impostazioni salvate, video riavviati';
    toast('Video di tutti i telefoni riavviati con le nuove impostazioni', 'success');
  }
}
