// Which phones a group action reaches, as this dashboard's operator chose:
// "selezionati (n)" (this page's own selection), "tutti (n)" (every online
// phone) or, with phones of several PCs, one PC's phones. Every group action
// shows the choice with a TargetPicker; all pickers share it.
import { el } from './dom.js';

let choice = null;          // 'selected', 'all' or 'host:<name>'
let lastSelectedCount = 0;
const pickers = new Set();
let source = { devices: () => [], selected: () => new Set() };

export function setTargetSource(src) {
  source = src;
}

const online = (devices) => devices.filter((d) => d.status === 'online');

// The choices with their phone counts.
export function targetOptions(devices, selected) {
  const live = online(devices);
  const options = [
    { value: 'selected', text: `selezionati (${live.filter((d) => selected.has(d.serial)).length})` },
    { value: 'all', text: `tutti (${live.length})` },
  ];
  const hosts = [...new Set(devices.map((d) => d.host ?? '').filter(Boolean))].sort();
  if (hosts.length) {
    options.push({ value: 'host:', text: `PC locale (${live.filter((d) => !d.host).length})` });
    for (const h of hosts) options.push({ value: `host:${h}`, text: `PC ${h} (${live.filter((d) => d.host === h).length})` });
  }
  return options;
}

// The online serials of a choice, in the page's device order.
export function targetSerialsOf(value, devices, selected) {
  const live = online(devices);
  if (value === 'selected') return live.filter((d) => selected.has(d.serial)).map((d) => d.serial);
  if (value?.startsWith('host:')) {
    const host = value.slice(5);
    return live.filter((d) => (d.host ?? '') === host).map((d) => d.serial);
  }
  return live.map((d) => d.serial);
}

// The current choice: it follows the selection (a selection made means
// "selezionati", an emptied one "tutti") unless the operator picks again.
export function currentTarget() {
  const count = source.selected().size;
  if (choice === null) choice = count ? 'selected' : 'all';
  else if (count && !lastSelectedCount && choice === 'all') choice = 'selected';
  else if (!count && lastSelectedCount && choice === 'selected') choice = 'all';
  lastSelectedCount = count;
  return choice;
}

// The online serials of `value` among this page's phones.
export function serialsFor(value) {
  return targetSerialsOf(value, source.devices(), source.selected());
}

export function currentOptions() {
  return targetOptions(source.devices(), source.selected());
}

export function targetSerials() {
  return targetSerialsOf(currentTarget(), source.devices(), source.selected());
}

// The choice in words, for confirmations and results: "selezionati (2)".
export function targetText() {
  const value = currentTarget();
  return targetOptions(source.devices(), source.selected()).find((o) => o.value === value)?.text ?? value;
}

export function refreshTargets() {
  const value = currentTarget();
  const options = targetOptions(source.devices(), source.selected());
  if (!options.some((o) => o.value === value)) choice = 'all';
  const key = JSON.stringify([options, choice]);
  for (const picker of pickers) picker.render(options, choice, key);
}

export class TargetPicker {
  constructor(label = 'Su') {
    this.select = el('select', { class: 'select small target-select', 'aria-label': 'Telefoni su cui agire', title: 'Telefoni su cui agire' });
    this.el = el('label', { class: 'target-pick' }, el('span', { class: 'target-label', text: label }), this.select);
    this.select.addEventListener('change', () => {
      choice = this.select.value;
      refreshTargets();
    });
    pickers.add(this);
    refreshTargets();
  }

  render(options, value, key) {
    if (key === this.key) return;
    this.key = key;
    this.select.replaceChildren(...options.map((o) => new Option(o.text, o.value)));
    this.select.value = value;
  }
}
