// The script panel: the catalogue by category, a form per script from its
// parameters, a confirmation for destructive scripts, the target (selected
// phones, every online phone or one phone) and a results table with one row
// per phone whose output can be expanded and copied.
import { get, post } from './api.js';
import { toast } from './toasts.js';
import { el } from './dom.js';

const STYLE = `
.scripts-panel { width: 400px; }
.scripts-panel .scripts-body { overflow: auto; padding: 8px 12px; display: flex; flex-direction: column; gap: 10px; }
.scripts-panel details.script-cat > summary { cursor: pointer; font-weight: 600; padding: 4px 0; }
.scripts-panel .script-list { list-style: none; margin: 4px 0 0; padding: 0; display: flex; flex-direction: column; gap: 4px; }
.scripts-panel .script-item { border: 1px solid var(--line); border-radius: var(--radius); padding: 6px 8px; background: var(--panel-2); }
.scripts-panel .script-item.open { border-color: var(--accent); }
.scripts-panel .script-head { display: flex; gap: 6px; align-items: center; cursor: pointer; background: none; border: 0; color: inherit; width: 100%; text-align: left; padding: 0; font: inherit; }
.scripts-panel .script-head .danger-mark { color: var(--danger); font-size: 11px; margin-left: auto; }
.scripts-panel .script-desc { color: var(--muted); font-size: 12px; margin: 4px 0; }
.scripts-panel .script-form { display: flex; flex-direction: column; gap: 6px; margin-top: 6px; }
.scripts-panel .script-form label { display: flex; flex-direction: column; gap: 2px; font-size: 12px; }
.scripts-panel .script-target { display: flex; gap: 6px; align-items: center; flex-wrap: wrap; }
.scripts-panel .script-results { width: 100%; border-collapse: collapse; font-size: 12px; }
.scripts-panel .script-results td, .scripts-panel .script-results th { border-bottom: 1px solid var(--line); padding: 3px 4px; text-align: left; vertical-align: top; }
.scripts-panel .script-results .ok { color: var(--online); }
.scripts-panel .script-results .ko { color: var(--danger); }
.scripts-panel .script-output { white-space: pre; max-width: 250px; max-height: 240px; overflow: auto; background: var(--bg); padding: 4px; margin: 4px 0 0; }
.scripts-panel .script-summary { font-size: 12px; color: var(--muted); }
`;

// The POST body for a run.
export function runBody(target, serial, parametri) {
  const body = { target, parametri };
  if (target === 'singolo') body.serial = serial;
  return body;
}

export class ScriptsPanel {
  constructor() {
    this.catalogue = [];
    this.openId = null;
  }

  // Adds the top-bar button beside the others and the side panel beside
  // the other panels.
  mount() {
    if (!document.getElementById('scripts-panel-style')) {
      document.head.append(el('style', { id: 'scripts-panel-style', text: STYLE }));
    }
    this.button = el('button', { id: 'toggle-scripts', class: 'btn', type: 'button', text: 'Script' });
    const logsButton = document.getElementById('toggle-logs');
    logsButton.parentNode.insertBefore(this.button, logsButton);
    this.root = el('aside', { id: 'scripts', class: 'side scripts-panel', hidden: true, 'aria-label': 'Script' });
    this.root.append(el('h2', { text: 'Script' }));
    this.body = el('div', { class: 'scripts-body' });
    this.results = el('div', { class: 'scripts-results-host' });
    this.root.append(this.body);
    const logs = document.getElementById('logs');
    logs.parentNode.insertBefore(this.root, logs);
    this.button.addEventListener('click', () => this.toggle());
  }

  toggle() {
    this.root.hidden = !this.root.hidden;
    this.button.classList.toggle('active', !this.root.hidden);
    if (!this.root.hidden && !this.catalogue.length) this.load();
  }

  async load() {
    const res = await get('/api/scripts');
    if (!res.ok) {
      toast('Catalogo degli script non disponibile', 'error');
      return;
    }
    this.catalogue = res.data.categorie ?? [];
    this.render();
  }

  render() {
    this.body.replaceChildren();
    for (const group of this.catalogue) {
      const list = el('ul', { class: 'script-list' });
      for (const script of group.script) list.append(this.renderScript(script));
      const cat = el('details', { class: 'script-cat', open: true }, el('summary', { text: group.categoria }), list);
      this.body.append(cat);
    }
    this.body.append(this.results);
  }

  renderScript(script) {
    const item = el('li', { class: 'script-item', 'data-script': script.id });
    const head = el('button', { class: 'script-head', type: 'button', title: script.descrizione },
      el('span', { class: 'script-icon', text: script.icona }),
      el('span', { class: 'script-name', text: script.nome }));
    if (script.pericoloso) head.append(el('span', { class: 'danger-mark', text: 'pericoloso' }));
    item.append(head);
    head.addEventListener('click', () => {
      const wasOpen = item.classList.contains('open');
      this.body.querySelectorAll('.script-item.open').forEach((n) => {
        n.classList.remove('open');
        n.querySelector('.script-form-host')?.remove();
      });
      if (!wasOpen) {
        item.classList.add('open');
        item.append(this.renderForm(script));
      }
    });
    return item;
  }

  renderForm(script) {
    const host = el('div', { class: 'script-form-host' });
    host.append(el('p', { class: 'script-desc', text: script.descrizione }));
    const form = el('form', { class: 'script-form' });
    for (const p of script.parametri) {
      const type = p.tipo === 'password' ? 'password' : p.tipo === 'number' ? 'number' : 'text';
      const input = el('input', { class: 'search', name: p.name, type, placeholder: p.placeholder || undefined,
        required: p.obbligatorio, autocomplete: type === 'password' ? 'off' : undefined });
      input.value = p.default ?? '';
      form.append(el('label', {}, el('span', { text: p.label }), input));
    }
    const target = el('select', { class: 'select', name: 'target', 'aria-label': 'Destinazione' },
      el('option', { value: 'selezionati', text: 'Telefoni selezionati' }),
      el('option', { value: 'tutti', text: 'Tutti i telefoni online' }),
      el('option', { value: 'singolo', text: 'Un telefono' }));
    const single = el('select', { class: 'select', name: 'serial', 'aria-label': 'Telefono', hidden: true });
    const fillSingle = () => {
      single.replaceChildren();
      for (const d of window.tessaro?.devices?.() ?? []) {
        single.append(el('option', { value: d.serial, text: d.label || d.model || d.serial }));
      }
    };
    target.addEventListener('change', () => {
      single.hidden = target.value !== 'singolo';
      if (!single.hidden) fillSingle();
    });
    const run = el('button', { class: `btn small${script.pericoloso ? ' danger' : ''}`, type: 'submit', text: 'Esegui' });
    form.append(el('div', { class: 'script-target' }, target, single, run));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const parametri = {};
      for (const p of script.parametri) parametri[p.name] = form.elements[p.name].value;
      if (script.pericoloso && !window.confirm(`"${script.nome}" è un'operazione pericolosa. Continuare?`)) return;
      this.run(script, runBody(target.value, single.value, parametri), run);
    });
    host.append(form);
    return host;
  }

  async run(script, body, button) {
    button.disabled = true;
    this.results.replaceChildren(el('p', { class: 'script-summary', text: `${script.nome}: in esecuzione…` }));
    const res = await post(`/api/scripts/${encodeURIComponent(script.id)}/esegui`, { json: body });
    button.disabled = false;
    if (res.status === 400) {
      this.results.replaceChildren(el('p', { class: 'script-summary', text: res.data?.errore ?? 'Richiesta rifiutata' }));
      return;
    }
    if (!res.data?.risultati) {
      this.results.replaceChildren(el('p', { class: 'script-summary', text: `Errore ${res.status}` }));
      return;
    }
    this.showResults(script, res.data);
  }

  showResults(script, data) {
    const table = el('table', { class: 'script-results' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Telefono' }), el('th', { text: 'Esito' }), el('th', { text: '' }))));
    const tbody = el('tbody');
    for (const r of data.risultati) {
      const row = el('tr', { 'data-serial': r.serial, class: r.ok ? 'row-ok' : 'row-ko' },
        el('td', { text: r.serial || '—' }),
        el('td', { class: r.ok ? 'ok' : 'ko' }, el('span', { class: 'script-msg', text: r.messaggio })));
      const actions = el('td');
      if (r.output) {
        const pre = el('pre', { class: 'script-output', hidden: true, text: r.output });
        const show = el('button', { class: 'btn small', type: 'button', text: 'Output' });
        show.addEventListener('click', () => { pre.hidden = !pre.hidden; });
        const copy = el('button', { class: 'btn small', type: 'button', text: 'Copia' });
        copy.addEventListener('click', async () => {
          try {
            await navigator.clipboard.writeText(r.output);
            toast('Output copiato');
          } catch {
            toast('Copia non riuscita', 'error');
          }
        });
        actions.append(show, copy);
        row.children[1].append(pre);
      }
      row.append(actions);
      tbody.append(row);
    }
    table.append(tbody);
    this.results.replaceChildren(
      el('p', { class: 'script-summary', text: `${script.nome}: ${data.riusciti}/${data.totale} riusciti` }), table);
    this.results.scrollIntoView({ block: 'nearest' });
  }
}

export function mountScriptsPanel() {
  const panel = new ScriptsPanel();
  panel.mount();
  return panel;
}
