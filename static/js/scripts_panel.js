// The script panel: the catalogue by category, a form per script from its
// parameters, a confirmation for destructive scripts, the target (selected
// phones, every online phone or one phone) and a results table with one row
// per phone whose output can be expanded and copied.
import { get, post } from './api.js';
import { toast } from './toasts.js';
import { el } from './dom.js';
import { scriptIcon } from './icons.js';
import { nameOfSerial, phoneName } from './names.js';
import { currentTarget, currentOptions, serialsFor } from './targets.js';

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
.scripts-panel .script-summary.error { color: var(--danger); font-weight: 600; }
.scripts-panel .script-icon { display: inline-flex; color: var(--accent); }
`;

// The POST body for a run: one phone, every online phone, or the page's
// chosen phones (its selection, one PC's phones) by serial.
export function runBody(target, serial, parametri, serials = []) {
  if (target === 'singolo') return { target, parametri, serial };
  if (target === 'all' || target === 'tutti') return { target: 'tutti', parametri };
  return { target: 'selezionati', parametri, serials };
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
      el('span', { class: 'script-icon' }),
      el('span', { class: 'script-name', text: script.nome }));
    head.querySelector('.script-icon').innerHTML = scriptIcon(script.id, script.categoria);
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
    // The page's target choices with their counts, and one phone.
    const target = el('select', { class: 'select', name: 'target', 'aria-label': 'Telefoni su cui eseguire' },
      ...currentOptions().map((o) => el('option', { value: o.value, text: o.text })),
      el('option', { value: 'singolo', text: 'un telefono' }));
    target.value = currentTarget();
    const single = el('select', { class: 'select', name: 'serial', 'aria-label': 'Telefono', hidden: true });
    const fillSingle = () => {
      single.replaceChildren();
      const devices = window.tessaro?.devices?.() ?? [];
      for (const d of devices) single.append(el('option', { value: d.serial, text: phoneName(d, devices) }));
    };
    target.addEventListener('change', () => {
      single.hidden = target.value !== 'singolo';
      if (!single.hidden) fillSingle();
    });
    const run = el('button', { class: `btn small${script.pericoloso ? ' danger' : ''}`, type: 'submit', text: 'Esegui' });
    form.append(el('div', { class: 'script-target' }, el('span', { class: 'muted', text: 'Su' }), target, single, run));
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const parametri = {};
      for (const p of script.parametri) parametri[p.name] = form.elements[p.name].value;
      const serials = serialsFor(target.value);
      if (target.value !== 'singolo' && !serials.length) {
        this.results.replaceChildren(el('p', { class: 'script-summary error', role: 'alert',
          text: `Nessun telefono online in "${target.selectedOptions[0]?.text}": selezionane o scegli "tutti"` }));
        host.append(this.results);
        return;
      }
      if (script.pericoloso && !window.confirm(`"${script.nome}" è un'operazione pericolosa. Continuare?`)) return;
      host.append(this.results);
      this.run(script, runBody(target.value, single.value, parametri, serials), run);
    });
    host.append(form);
    return host;
  }

  async run(script, body, button) {
    button.disabled = true;
    this.results.replaceChildren(el('p', { class: 'script-summary', text: `${script.nome}: in esecuzione…` }));
    const res = await post(`/api/scripts/${encodeURIComponent(script.id)}/esegui`, { json: body });
    button.disabled = false;
    // Errors show right under the button that was pressed, and as a toast.
    if (res.status === 400 || !res.data?.risultati) {
      const text = res.status === 400 ? res.data?.errore ?? 'Richiesta rifiutata' : `Errore ${res.status}`;
      this.results.replaceChildren(el('p', { class: 'script-summary error', role: 'alert', text }));
      toast(`${script.nome}: ${text}`, 'error');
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
        el('td', { text: r.serial ? nameOfSerial(r.serial) : '—', title: r.serial || '' }),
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
    // The list stays where the operator left it.
  }
}

export function mountScriptsPanel() {
  const panel = new ScriptsPanel();
  panel.mount();
  return panel;
}
