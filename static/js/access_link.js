// "Accesso colleghi": the link with the access token that colleagues open
// on their own PCs, as text, as a QR code and with a copy button. Only the
// user at this PC sees the button: the service puts "access_urls" in
// /api/server-info for a loopback client alone.
import { get } from './api.js';
import { drawQrCode } from './qr_code.js';

// The token links; none when the service says why there are none (only
// this PC listens, no network address, no token needed).
export function linksOf(info) {
  return Array.isArray(info.access_urls) ? info.access_urls : [];
}

function el(tag, props = {}, children = []) {
  const node = Object.assign(document.createElement(tag), props);
  for (const child of children) node.append(child);
  return node;
}

export class AccessLink {
  constructor(button, { fetchInfo = () => get('/api/server-info') } = {}) {
    this.button = button;
    this.fetchInfo = fetchInfo;
    this.panel = null;
    this.links = [];
    this.selected = 0;
    button.hidden = true;
    button.setAttribute('aria-haspopup', 'dialog');
    button.setAttribute('aria-expanded', 'false');
    button.addEventListener('click', () => (this.isOpen() ? this.close() : this.open()));
    this._outside = (ev) => {
      if (this.isOpen() && !this.panel.contains(ev.target) && !this.button.contains(ev.target)) this.close(false);
    };
  }

  // Shows the button when the service answers with the colleagues' links
  // (a loopback client); a colleague's page keeps it hidden.
  async init() {
    const res = await this.fetchInfo();
    this.button.hidden = !(res.ok && res.data && 'access_urls' in res.data);
    return !this.button.hidden;
  }

  isOpen() {
    return Boolean(this.panel && !this.panel.hidden);
  }

  async open() {
    if (!this.panel) this._build();
    this.panel.hidden = false;
    this.button.setAttribute('aria-expanded', 'true');
    this.button.classList.add('active');
    document.addEventListener('pointerdown', this._outside, true);
    this.status.textContent = 'Caricamento…';
    this.panel.focus();
    // Asked again at each opening: the token or the addresses may change.
    const res = await this.fetchInfo();
    if (!this.isOpen()) return;
    if (!res.ok || !res.data) {
      this._show([], `Informazioni non disponibili: ${res.data?.error ?? 'servizio non raggiungibile'}`);
      return;
    }
    this._show(linksOf(res.data), res.data.access_note ?? '');
  }

  close(restoreFocus = true) {
    if (!this.panel) return;
    this.panel.hidden = true;
    this.button.setAttribute('aria-expanded', 'false');
    this.button.classList.remove('active');
    document.removeEventListener('pointerdown', this._outside, true);
    if (restoreFocus) this.button.focus();
  }

  _build() {
    this.title = el('h2', { id: 'access-title', textContent: 'Accesso colleghi' });
    this.closeBtn = el('button', { className: 'icon-close', type: 'button', textContent: '×', title: 'Chiudi' });
    this.closeBtn.setAttribute('aria-label', 'Chiudi');
    this.intro = el('p', {
      className: 'access-intro',
      textContent: 'Apri questo link nel browser di un altro PC della stessa rete, oppure inquadra il codice QR. ' +
        'Contiene il codice di accesso: dallo solo ai colleghi.',
    });
    this.choices = el('div', { className: 'access-choices', role: 'radiogroup' });
    this.choices.setAttribute('aria-label', 'Indirizzi del PC');
    this.url = el('input', { className: 'access-url', type: 'text', readOnly: true });
    this.url.setAttribute('aria-label', 'Link per i colleghi');
    this.copyBtn = el('button', { className: 'btn access-copy', type: 'button', textContent: 'Copia' });
    this.canvas = el('canvas', { className: 'access-qr' });
    this.canvas.setAttribute('role', 'img');
    this.note = el('p', { className: 'access-note' });
    this.status = el('p', { className: 'access-status' });
    this.status.setAttribute('aria-live', 'polite');
    this.body = el('div', { className: 'access-body' }, [
      this.choices, el('div', { className: 'access-row' }, [this.url, this.copyBtn]), this.canvas,
    ]);
    this.panel = el('div', { id: 'access-panel', className: 'access-panel', tabIndex: -1, hidden: true }, [
      el('div', { className: 'access-head' }, [this.title, this.closeBtn]), this.intro, this.body, this.note, this.status,
    ]);
    this.panel.setAttribute('role', 'dialog');
    this.panel.setAttribute('aria-labelledby', 'access-title');
    this.closeBtn.addEventListener('click', () => this.close());
    this.copyBtn.addEventListener('click', () => this.copy());
    this.url.addEventListener('focus', () => this.url.select());
    // Keys typed here are for the panel, never for the phone under focus.
    this.panel.addEventListener('keydown', (ev) => {
      ev.stopPropagation();
      if (ev.key === 'Escape') {
        ev.preventDefault();
        this.close();
      }
    });
    document.body.append(this.panel);
  }

  _show(links, note) {
    this.links = links;
    this.selected = Math.min(this.selected, Math.max(0, links.length - 1));
    this.status.textContent = '';
    this.note.textContent = note;
    this.note.hidden = !note;
    this.intro.hidden = !links.length;
    this.body.hidden = !links.length;
    this.choices.replaceChildren();
    this.choices.hidden = links.length < 2;
    links.forEach((link, i) => {
      const radio = el('input', { type: 'radio', name: 'access-link', value: link, checked: i === this.selected });
      radio.addEventListener('change', () => this._select(i));
      this.choices.append(el('label', { className: 'access-choice' }, [radio, el('span', { textContent: link })]));
    });
    if (links.length) {
      this._select(this.selected);
      (links.length > 1 ? this.choices.querySelector('input:checked') : this.copyBtn).focus();
    } else {
      this.closeBtn.focus();
    }
  }

  _select(i) {
    this.selected = i;
    const link = this.links[i];
    this.url.value = link;
    drawQrCode(this.canvas, link);
    this.canvas.setAttribute('aria-label', `Codice QR di ${link}`);
  }

  // The clipboard where the page may write it (this PC's 127.0.0.1 is a
  // secure context); otherwise the text is left selected for Ctrl+C.
  async copy() {
    const link = this.url.value;
    if (!link) return false;
    try {
      if (!navigator.clipboard?.writeText) throw new Error('appunti non disponibili');
      await navigator.clipboard.writeText(link);
      this.status.textContent = 'Link copiato negli appunti';
      return true;
    } catch {
      this.url.focus();
      this.url.select();
      let copied = false;
      try {
        copied = document.execCommand('copy');
      } catch {
        // Left selected for the user.
      }
      this.status.textContent = copied ? 'Link copiato negli appunti' : 'Link selezionato: premi Ctrl+C per copiarlo';
      return copied;
    }
  }
}
