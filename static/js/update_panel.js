// Self-update in the settings panel: "Controlla aggiornamenti", the offer
// with its version, the download's progress bar, "Installa e riavvia", the
// wait while the service goes away and comes back, and then the outcome
// from the result route (asked once per page load, since the first answer
// after a restart deletes the marker).
import { get, post, errorText } from './api.js';
import { toast } from './toasts.js';

const STYLE = `
.update-panel { border-top: 1px solid var(--line); margin-top: 12px; padding: 10px 12px; display: flex; flex-direction: column; gap: 8px; }
.update-panel h3 { margin: 0; }
.update-panel .update-row { display: flex; gap: 8px; align-items: center; flex-wrap: wrap; }
.update-panel progress { width: 100%; height: 14px; }
.update-panel .update-text { margin: 0; font-size: 13px; }
.update-panel .update-text.ok { color: var(--online); }
.update-panel .update-text.ko { color: var(--danger); }
`;

const PROGRESS_EVERY_MS = 400;
const SERVICE_POLL_MS = 500;

function el(tag, attrs = {}, text = '') {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text) node.textContent = text;
  return node;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A WebSocket on "/ws" and a promise that settles when it closes; null when
// it does not open within 3 s (the caller then polls instead).
async function openWatch() {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const socket = new WebSocket(`${scheme}://${location.host}/ws`);
  const closed = new Promise((resolve) => socket.addEventListener('close', resolve, { once: true }));
  const opened = await Promise.race([
    new Promise((resolve) => socket.addEventListener('open', () => resolve(true), { once: true })),
    closed.then(() => false),
    sleep(3000).then(() => false),
  ]);
  if (!opened) {
    socket.close();
    return null;
  }
  return { socket, closed };
}

// A build without a signing key says how far its updates are checked.
export const DIGEST_ONLY_NOTE =
  'Questa versione non ha una chiave di firma: gli aggiornamenti sono verificati solo con lo sha256 del manifest.';

// The outcome line for an answer of the result route; null when no update
// was pending.
export function resultText(result) {
  if (!result || !result.pending) return null;
  if (result.success) return { ok: true, text: `Tessaro aggiornato a ${result.current}.` };
  const expected = result.expected ?? 'sconosciuta';
  return {
    ok: false,
    text: `Aggiornamento non riuscito: attesa la versione ${expected}, in esecuzione la ${result.current}.`,
  };
}

// The line under the bar for a progress record.
export function progressText(state) {
  switch (state.status) {
    case 'starting':
    case 'downloading':
      return `Download della versione ${state.version ?? ''}: ${state.percent}%`;
    case 'ready':
      return `Versione ${state.version} scaricata, pronta da installare.`;
    case 'error':
      return `Download non riuscito: ${state.error ?? 'errore sconosciuto'}`;
    case 'installing':
      return 'Installazione in corso…';
    default:
      return '';
  }
}

export class UpdatePanel {
  constructor(host) {
    this.root = el('section', { class: 'update-panel', 'data-phase': 'idle' });
    this.root.append(el('h3', {}, 'Aggiornamenti'));
    const row = el('div', { class: 'update-row' });
    this.checkButton = el('button', { class: 'btn', type: 'button', 'data-action': 'check-update' }, 'Controlla aggiornamenti');
    this.downloadButton = el('button', { class: 'btn', type: 'button', 'data-action': 'download-update', hidden: '' }, 'Scarica');
    this.installButton = el('button', { class: 'btn', type: 'button', 'data-action': 'install-update', hidden: '' }, 'Installa e riavvia');
    row.append(this.checkButton, this.downloadButton, this.installButton);
    this.offerText = el('p', { class: 'update-text update-offer' });
    this.bar = el('progress', { class: 'update-progress', max: '100', value: '0', hidden: '' });
    this.statusText = el('p', { class: 'update-text update-status', role: 'status' });
    this.resultText = el('p', { class: 'update-text update-result' });
    this.root.append(row, this.offerText, this.bar, this.statusText, this.resultText);
    host.append(this.root);

    this.offer = null;
    this.polling = false;
    this.checkButton.addEventListener('click', () => this.check());
    this.downloadButton.addEventListener('click', () => this.start());
    this.installButton.addEventListener('click', () => this.install());
  }

  phase(name) {
    this.root.dataset.phase = name;
  }

  async check() {
    this.phase('checking');
    this.checkButton.disabled = true;
    this.downloadButton.hidden = true;
    this.installButton.hidden = true;
    this.offerText.textContent = 'Controllo in corso…';
    const res = await get('/api/check-update');
    this.checkButton.disabled = false;
    if (!res.ok) {
      this.phase('idle');
      this.offerText.textContent = `Controllo non riuscito: ${errorText(res)}`;
      return;
    }
    const d = res.data;
    if (d.available) {
      this.offer = { download_url: d.download_url, version: d.new_version, silent_args: d.silent_args ?? [] };
      this.phase('offer');
      this.offerText.textContent = `Disponibile la versione ${d.new_version} (in uso la ${d.current_version}).`;
      this.downloadButton.hidden = false;
    } else {
      this.offer = null;
      this.phase('none');
      this.offerText.textContent = d.message ?? `Nessun aggiornamento: la versione ${d.version} è la più recente.`;
    }
    if (d.signed_updates === false) this.offerText.textContent += ` ${DIGEST_ONLY_NOTE}`;
  }

  async start() {
    if (!this.offer) return;
    this.downloadButton.disabled = true;
    const res = await post('/api/update/start', { json: this.offer });
    this.downloadButton.disabled = false;
    if (!res.ok) {
      toast(`Download non avviato: ${errorText(res)}`, 'error');
      return;
    }
    this.downloadButton.hidden = true;
    this.phase('downloading');
    this.bar.hidden = false;
    this.bar.value = 0;
    this.followProgress();
  }

  async followProgress() {
    if (this.polling) return;
    this.polling = true;
    try {
      for (;;) {
        const res = await get('/api/update/progress');
        if (!res.ok) break;
        const state = res.data;
        this.bar.value = state.percent;
        this.statusText.textContent = progressText(state);
        if (state.status === 'ready') {
          this.phase('ready');
          this.installButton.hidden = false;
          break;
        }
        if (state.status === 'error') {
          this.phase('error');
          this.downloadButton.hidden = !this.offer;
          break;
        }
        await sleep(PROGRESS_EVERY_MS);
      }
    } finally {
      this.polling = false;
    }
  }

  async install() {
    this.installButton.disabled = true;
    // A WebSocket of our own tells for certain when the old service is gone:
    // the end of the process closes it, however short the gap before the new
    // one answers.
    const watch = await openWatch();
    const res = await post('/api/update/apply');
    this.installButton.disabled = false;
    if (!res.ok || !res.data?.closing) {
      watch?.socket.close();
      this.statusText.textContent = `Installazione non avviata: ${errorText(res)}`;
      toast(this.statusText.textContent, 'error');
      return;
    }
    this.installButton.hidden = true;
    this.checkButton.disabled = true;
    this.phase('restarting');
    this.statusText.textContent = 'Tessaro si chiude per installare l\'aggiornamento…';
    await this.waitForRestart(watch);
  }

  // The service first goes away, then answers again (the hand-over started
  // the program anew); then the outcome.
  async waitForRestart(watch) {
    const answers = async () => (await get('/api/version')).ok;
    if (watch) {
      await watch.closed;
    } else {
      while (await answers()) await sleep(SERVICE_POLL_MS);
    }
    this.phase('away');
    this.statusText.textContent = 'Tessaro non è raggiungibile: installazione e riavvio in corso…';
    while (!(await answers())) await sleep(SERVICE_POLL_MS);
    this.phase('back');
    this.checkButton.disabled = false;
    this.bar.hidden = true;
    this.statusText.textContent = 'Tessaro è di nuovo in esecuzione.';
    await this.showResult();
  }

  async showResult() {
    const res = await get('/api/update/result');
    const outcome = res.ok ? resultText(res.data) : null;
    if (!outcome) return;
    this.resultText.textContent = outcome.text;
    this.resultText.classList.toggle('ok', outcome.ok);
    this.resultText.classList.toggle('ko', !outcome.ok);
    toast(outcome.text, outcome.ok ? 'success' : 'error');
  }
}

// Mounts into the settings panel and asks once whether an update was just
// installed. A download still running (another dashboard started it) shows
// its bar.
export function mountUpdatePanel() {
  const host = document.getElementById('settings-extra');
  if (!host || host.querySelector('.update-panel')) return null;
  if (!document.getElementById('update-panel-style')) {
    const style = el('style', { id: 'update-panel-style' });
    style.textContent = STYLE;
    document.head.append(style);
  }
  const panel = new UpdatePanel(host);
  panel.showResult();
  get('/api/update/progress').then((res) => {
    if (res.ok && ['starting', 'downloading'].includes(res.data.status)) {
      panel.bar.hidden = false;
      panel.phase('downloading');
      panel.followProgress();
    }
  });
  return panel;
}
