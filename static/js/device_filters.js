// What the operator narrows and orders the cards by: search text, status,
// tag, and the sort (manual order, label, model, status).
import { statusText } from './format.js';

export const SORTS = {
  manual: 'Ordine manuale',
  label: 'Etichetta',
  model: 'Modello',
  status: 'Stato',
};

// Online first: the phones an operator works with; then the ones that need a hand.
const STATUS_RANK = { online: 0, unauthorized: 1, offline: 2, disconnected: 3 };

// Phones with a manual position first (1, 2, ...), the rest in list order.
export function gridOrder(devices) {
  return devices
    .map((d, index) => ({ d, index }))
    .sort((a, b) => {
      const oa = a.d.order > 0 ? a.d.order : Infinity;
      const ob = b.d.order > 0 ? b.d.order : Infinity;
      return oa === ob ? a.index - b.index : oa - ob;
    })
    .map(({ d }) => d);
}

const collator = new Intl.Collator('it', { numeric: true, sensitivity: 'base' });
const nameOf = (d) => d.display_name || d.label || d.serial;

// The devices in the chosen order; ties keep the manual order.
export function sortDevices(devices, sort = 'manual') {
  const manual = gridOrder(devices);
  if (sort === 'manual' || !SORTS[sort]) return manual;
  const position = new Map(manual.map((d, i) => [d.serial, i]));
  const keys = {
    label: (a, b) => collator.compare(nameOf(a), nameOf(b)),
    model: (a, b) => collator.compare(a.model || '', b.model || '') || collator.compare(nameOf(a), nameOf(b)),
    status: (a, b) => (STATUS_RANK[a.status] ?? 9) - (STATUS_RANK[b.status] ?? 9),
  };
  return [...manual].sort((a, b) => keys[sort](a, b) || position.get(a.serial) - position.get(b.serial));
}

// Tags typed as "a, b c;d" → ["a", "b c", "d"]: trimmed, no empties, no repeats.
export function parseTags(text) {
  const out = [];
  for (const part of String(text ?? '').split(/[,;]/)) {
    const tag = part.trim();
    if (tag && !out.includes(tag)) out.push(tag);
  }
  return out;
}

// Every tag of the farm, sorted.
export function allTags(devices) {
  const tags = new Set();
  for (const d of devices) for (const t of d.tags ?? []) tags.add(t);
  return [...tags].sort(collator.compare);
}

// A predicate for the cards to show, or null when nothing narrows them.
// The text matches label, tags, model, product, serial and the status text.
export function deviceFilter({ text = '', status = '', tag = '' } = {}) {
  const needle = text.trim().toLowerCase();
  if (!needle && !status && !tag) return null;
  return (d) => (!status || d.status === status) &&
    (!tag || (d.tags ?? []).includes(tag)) &&
    (!needle || [d.display_name, d.label, d.model, d.product, d.serial, statusText(d.status), ...(d.tags ?? [])]
      .some((v) => String(v ?? '').toLowerCase().includes(needle)));
}
