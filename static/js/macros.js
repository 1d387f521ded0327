// The macro recorder: record the taps made on the phones, stop with a name,
// list, replay and delete the saved macros.
import { get, post, del, errorText } from './api.js';
import { toast } from './toasts.js';
import { icon } from './icons.js';

export class MacroPanel {
  constructor(root, sendCommand) {
    this.root = root;
    this.send = sendCommand;
    this.recording = false;
    this.recordBtn = root.querySelector('.macro-record');
    this.nameInput = root.querySelector('.macro-name');
    this.list = root.querySelector('.macro-list');
    this.recordBtn.addEventListener('click', () => (this.recording ? this.stop() : this.start()));
    this.list.addEventListener('click', (ev) => {
      const btn = ev.target.closest('button');
      if (btn) this._itemAction(btn.dataset.op, btn.closest('li').dataset.name);
    });
  }

  start() {
    if (!this.send({ action: 'macro_record', recording: true })) {
      toast('Canale di controllo non collegato: registrazione non avviata', 'error');
      return;
    }
    this._setRecording(true);
  }

  async stop() {
    const name = this.nameInput.value.trim();
    const res = await post('/api/macro/stop', { query: { name } });
    this._setRecording(false);
    if (res.ok && res.data?.name) {
      toast(`Macro salvata: ${res.data.name}`, 'success');
      this.nameInput.value = '';
    } else if (res.status === 200) {
      toast('Nessun tocco registrato: macro non salvata', 'warn');
    } else {
      toast(`Macro non salvata: ${errorText(res)}`, 'error');
    }
    this.refresh();
  }

  async _itemAction(op, name) {
    const path = `/api/macro/${encodeURIComponent(name)}`;
    if (op === 'replay') {
      const res = await post(`${path}/replay`);
      toast(res.ok ? `Macro «${name}» eseguita` : `Macro «${name}» non eseguita: ${errorText(res)}`, res.ok ? 'success' : 'error');
    } else if (op === 'delete') {
      const res = await del(path);
      if (!res.ok) toast(`Macro non eliminata: ${errorText(res)}`, 'error');
      this.refresh();
    }
  }

  _setRecording(on) {
    this.recording = on;
    this.root.classList.toggle('recording', on);
    this.recordBtn.innerHTML = on ? `${icon('stop')}<span>Ferma e salva</span>` : `${icon('record')}<span>Registra</span>`;
  }

  async refresh() {
    const res = await get('/api/macros');
    if (!res.ok || !Array.isArray(res.data?.macros)) {
      this.list.innerHTML = '<li class="muted">Macro non disponibili</li>';
      return;
    }
    if (typeof res.data.recording === 'boolean') this._setRecording(res.data.recording);
    if (!res.data.macros.length) {
      this.list.innerHTML = '<li class="muted">Nessuna macro salvata</li>';
      return;
    }
    this.list.replaceChildren(...res.data.macros.map((name) => {
      const li = document.createElement('li');
      li.dataset.name = name;
      li.innerHTML = `<span class="macro-title"></span>
        <button class="icon-btn" data-op="replay" title="Esegui">${icon('play')}</button>
        <button class="icon-btn danger" data-op="delete" title="Elimina">${icon('trash')}</button>`;
      li.querySelector('.macro-title').textContent = name;
      return li;
    }));
  }
}
