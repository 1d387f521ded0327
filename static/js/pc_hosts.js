// Farm PCs on the dashboard: the PC's name on each card of another PC's
// phone, a PC filter and each PC's online/total and reachability in the
// header, and the settings section that adds and removes PCs with "Prova".
// Self-contained: it reads the page through window.tessaro and the DOM
// (cards carry data-serial), and GET /api/pcs every two seconds.
import { get, post, errorText, devicePath } from './api.js';
import { el } from './dom.js';
import { toast } from './toasts.js';

const STYLE = `
.pc-hosts { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
.pc-hosts[hidden] { display: none; }
.pc-chip { font-size: 12px; padding: 2px 6px; border-radius: 10px; border: 1px solid var(--line); white-space: nowrap; }
.pc-chip[data-reachable="false"] { color: var(--danger); border-color: var(--danger); }
.pc-chip .pc-dot { display: inline-block; width: 7px; height: 7px; border-radius: 50%; margin-right: 4px; background: var(--online); }
.pc-chip[data-reachable="false"] .pc-dot { background: var(--danger); }
.tile-pc { font-size: 11px; padding: 0 5px; border-radius: 8px; border: 1px solid var(--line); margin-left: 4px; white-space: nowrap; }
.tile[data-pc-hidden] { display: none; }
.pc-panel { border-top: 1px solid var(--line); margin-top: 12px; padding: 10px 12px; display: flex; flex-direction: column; gap: 8px; }
.pc-panel h3 { margin: 0; }
.pc-panel .pc-warning { margin: 0; font-size: 12px; color: var(--danger); }
.pc-panel .pc-row { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
.pc-panel .pc-result { font-size: 12px; }
.pc-panel .pc-result.ko { color: var(--danger); }
`;

const REFRESH_MS = 2000;
export const LOCAL_PC = '__local__';

// The PC of a device record: its host, or the local server.
export const pcOf = (device) => device?.host || LOCAL_PC;

// Whether a card is shown under the chosen PC ('' shows every PC).
export function pcMatches(device, chosen) {
  return !chosen || pcOf(device) === chosen;
}

// The chip text of one PC: "PC-2 3/4", the local one "Locale".
export function pcChipText(pc) {
  return `${pc.name || 'Locale'} ${pc.online}/${pc.total}`;
}

// The settings' entry from the form's fields; an error text when it would
// not pass the service's checks (which stay the authority).
export function entryFromForm({ name, way, target, trusted }) {
  const trimmedName = (name ?? '').trim();
  const trimmedTarget = (target ?? '').trim();
  if (!/^[A-Za-z0-9._-]{1,32}$/.test(trimmedName)) return { error: 'Nome non valido (lettere, cifre, - _ .)' };
  if (!trimmedTarget) return { error: way === 'ssh' ? 'Indica utente@host' : 'Indica indirizzo:porta' };
  const entry = { name: trimmedName, [way === 'ssh' ? 'ssh' : 'address']: trimmedTarget };
  if (trusted && way !== 'ssh') entry.trusted = true;
  return { entry };
}

class PcHosts {
  constructor() {
    this.pcs = [];
    this.chosen = '';
    this.header = el('div', { class: 'pc-hosts', id: 'pc-hosts', hidden: true });
    this.filter = el('select', { class: 'select', id: 'pc-filter', 'aria-label': 'Filtra per PC' });
    this.chips = el('span', { class: 'pc-chips' });
    this.header.append(this.filter, this.chips);
    this.filter.addEventListener('change', () => {
      this.chosen = this.filter.value;
      this.applyToCards();
    });
    document.getElementById('counts')?.after(this.header);
  }

  async refresh() {
    const res = await get('/api/pcs');
    if (!res.ok || !Array.isArray(res.data?.pcs)) return;
    this.pcs = res.data.pcs;
    this.renderHeader();
    this.applyToCards();
    this.panel?.renderList(this.pcs);
  }

  renderHeader() {
    const remote = this.pcs.filter((pc) => pc.name);
    this.header.hidden = remote.length === 0;
    const options = [['', 'Tutti i PC'], ...this.pcs.map((pc) => [pc.name || LOCAL_PC, pc.name || 'Locale'])];
    const wanted = options.map(([value]) => value).join('\n');
    if (this.filter.dataset.options !== wanted) {
      this.filter.replaceChildren(...options.map(([value, text]) => el('option', { value, text })));
      this.filter.dataset.options = wanted;
      if (!options.some(([value]) => value === this.chosen)) this.chosen = '';
      this.filter.value = this.chosen;
    }
    this.chips.replaceChildren(...this.pcs.map((pc) => {
      const reachable = pc.reachable !== false;
      const chip = el('span', {
        class: 'pc-chip',
        'data-pc': pc.name || LOCAL_PC,
        'data-reachable': String(reachable),
        title: reachable ? `${pc.name || 'PC locale'}: online / totale`
          : `PC ${pc.name} non raggiungibile${pc.error ? `: ${pc.error}` : ''}`,
      }, el('span', { class: 'pc-dot' }), pcChipText(pc));
      return chip;
    }));
  }

  // The PC's name on each card of another PC's phone, and the filter.
  applyToCards() {
    const byId = new Map((window.tessaro?.devices?.() ?? []).map((d) => [d.serial, d]));
    for (const card of document.querySelectorAll('.tile[data-serial]')) {
      const device = byId.get(card.dataset.serial);
      if (!device) continue;
      let badge = card.querySelector('.tile-pc');
      if (device.host) {
        if (!badge) {
          badge = el('span', { class: 'tile-pc', title: 'PC del telefono' });
          card.querySelector('.tile-head .tile-label')?.after(badge);
        }
        if (badge.textContent !== device.host) badge.textContent = device.host;
      } else {
        badge?.remove();
      }
      card.toggleAttribute('data-pc-hidden', !pcMatches(device, this.chosen));
      this.offerWifi(card, device);
    }
  }

  // "Passa a Wi-Fi" on the card of a local USB phone (a network phone's
  // serial holds its address and port).
  offerWifi(card, device) {
    const wanted = !device.host && !device.serial.includes(':') && device.status === 'online';
    let button = card.querySelector('.pc-wifi');
    if (!wanted) {
      button?.remove();
      return;
    }
    if (button) return;
    button = el('button', { class: 'mark pc-wifi', type: 'button', text: 'Wi-Fi', title: 'Passa a Wi-Fi (adb tcpip 5555, poi connect)' });
    button.addEventListener('click', async () => {
      button.disabled = true;
      const res = await post(devicePath(device.serial, 'wifi'));
      button.disabled = false;
      toast(res.ok ? res.data.message : `Passa a Wi-Fi: ${errorText(res)}`, res.ok ? 'success' : 'error');
    });
    card.querySelector('.tile-meta .spacer')?.before(button);
  }
}

// "PC della farm" in the settings panel: the list with "Rimuovi", the form
// with "Prova" and "Aggiungi"; the whole list is saved through the
// settings route, which checks every entry.
class PcPanel {
  constructor(host, onChange) {
    this.onChange = onChange;
    this.root = el('section', { class: 'pc-panel' });
    this.list = el('div', { class: 'pc-list' });
    this.name = el('input', { type: 'text', placeholder: 'Nome (es. PC-2)', 'aria-label': 'Nome del PC', maxlength: 32 });
    this.way = el('select', { class: 'select', 'aria-label': 'Come raggiungerlo' },
      el('option', { value: 'address', text: 'Indirizzo (adb -a)' }), el('option', { value: 'ssh', text: 'SSH' }));
    this.target = el('input', { type: 'text', placeholder: '10.0.0.12:5037', 'aria-label': 'Indirizzo o utente@host' });
    this.trusted = el('input', { type: 'checkbox', 'aria-label': 'Indirizzo fidato' });
    this.result = el('span', { class: 'pc-result', role: 'status' });
    this.wifiAddress = el('input', { type: 'text', placeholder: '192.168.1.50:5555', 'aria-label': 'Indirizzo del telefono Wi-Fi' });
    const wifi = el('button', { class: 'btn small', type: 'button', text: 'Aggiungi telefono Wi-Fi' });
    wifi.addEventListener('click', () => this.addWifi());
    const test = el('button', { class: 'btn small', type: 'button', text: 'Prova' });
    const add = el('button', { class: 'btn small', type: 'button', text: 'Aggiungi' });
    this.root.append(
      el('h3', { text: 'PC della farm' }),
      el('p', { class: 'pc-warning', text: 'Attenzione: il server adb non ha autenticazione. Chi raggiunge la sua porta controlla tutti i telefoni di quel PC: usa una rete privata o SSH.' }),
      this.list,
      el('div', { class: 'pc-row' }, this.name, this.way, this.target,
        el('label', { title: 'Accetta un indirizzo fuori dalle reti private' }, this.trusted, ' fidato'), test, add),
      this.result,
      el('div', { class: 'pc-row' }, this.wifiAddress, wifi));
    this.way.addEventListener('change', () => {
      this.target.placeholder = this.way.value === 'ssh' ? 'utente@pc3' : '10.0.0.12:5037';
    });
    test.addEventListener('click', () => this.test());
    add.addEventListener('click', () => this.add());
    host.append(this.root);
    this.entries = [];
  }

  formEntry() {
    const made = entryFromForm({
      name: this.name.value, way: this.way.value, target: this.target.value, trusted: this.trusted.checked,
    });
    if (made.error) this.show(made.error, false);
    return made.entry;
  }

  show(text, ok) {
    this.result.textContent = text;
    this.result.classList.toggle('ko', !ok);
  }

  async test() {
    const entry = this.formEntry();
    if (!entry) return;
    this.show('Prova in corso…', true);
    const res = await post('/api/pcs/test', { json: entry });
    if (res.ok) this.show(`Server adb versione ${res.data.version}, ${res.data.phones} telefoni`, true);
    else this.show(`Errore: ${errorText(res)}`, false);
  }

  async addWifi() {
    const address = this.wifiAddress.value.trim();
    if (!address) return;
    const res = await post('/api/devices/wifi', { query: { address } });
    this.show(res.ok ? res.data.message : `Wi-Fi: ${errorText(res)}`, res.ok);
    if (res.ok) this.wifiAddress.value = '';
  }

  async save(entries, doneText) {
    const res = await post('/api/settings', { json: { adb_servers: entries } });
    if (!res.ok) {
      this.show(`Non salvato: ${errorText(res)}`, false);
      return false;
    }
    this.show(doneText, true);
    toast(doneText, 'success');
    this.onChange();
    return true;
  }

  async add() {
    const entry = this.formEntry();
    if (!entry) return;
    const others = this.entries.filter((e) => e.name !== entry.name);
    if (await this.save([...others, entry], `PC ${entry.name} aggiunto`)) {
      this.name.value = '';
      this.target.value = '';
      this.trusted.checked = false;
    }
  }

  renderList(pcs) {
    const remote = pcs.filter((pc) => pc.name);
    this.entries = remote.map(({ name, address, ssh, trusted }) => {
      const entry = { name };
      if (address) entry.address = address;
      if (ssh) entry.ssh = ssh;
      if (trusted) entry.trusted = true;
      return entry;
    });
    this.list.replaceChildren(...remote.map((pc) => {
      const remove = el('button', { class: 'btn small', type: 'button', text: 'Rimuovi' });
      remove.addEventListener('click', () =>
        this.save(this.entries.filter((e) => e.name !== pc.name), `PC ${pc.name} rimosso`));
      const state = pc.reachable ? `${pc.online}/${pc.total} online` : `non raggiungibile${pc.error ? ` (${pc.error})` : ''}`;
      return el('div', { class: 'pc-row', 'data-pc': pc.name },
        el('strong', { text: pc.name }), el('span', { text: pc.ssh ? `ssh ${pc.ssh}` : pc.address }),
        el('span', { class: 'pc-result', text: state }), remove);
    }));
  }
}

export function mountPcHosts() {
  if (document.getElementById('pc-hosts')) return null;
  const style = el('style', { id: 'pc-hosts-style' });
  style.textContent = STYLE;
  document.head.append(style);
  const hosts = new PcHosts();
  const extra = document.getElementById('settings-extra');
  if (extra) hosts.panel = new PcPanel(extra, () => hosts.refresh());
  hosts.refresh();
  setInterval(() => hosts.refresh(), REFRESH_MS);
  // Cards come and go with the grid: badges and the filter follow at once.
  const grid = document.getElementById('grid');
  if (grid) new MutationObserver(() => hosts.applyToCards()).observe(grid, { childList: true });
  if (window.tessaro) window.tessaro.pcHosts = hosts;
  return hosts;
}
