// This dashboard's own selection of phones: each operator has one, as each
// has a focus, and it goes with every group action this page asks for. It
// lasts as long as the browser tab (a reload keeps it).
const KEY = 'tessaro.selection';

export class Selection {
  constructor() {
    this.serials = new Set();
    try {
      for (const s of JSON.parse(sessionStorage.getItem(KEY) ?? '[]')) if (typeof s === 'string') this.serials.add(s);
    } catch {
      // A tab without storage starts empty.
    }
  }

  has(serial) {
    return this.serials.has(serial);
  }

  set(serial, on) {
    if (on) this.serials.add(serial);
    else this.serials.delete(serial);
    try {
      sessionStorage.setItem(KEY, JSON.stringify(this.list()));
    } catch {
      // kept for this page only
    }
  }

  list() {
    return [...this.serials];
  }
}
