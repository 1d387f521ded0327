// Edits the operator just made on a card (a label, tags, a mark, the
// selection, the order) are shown at once. A devices push built before the
// service applied one would put the old value back for a moment, so each
// edit is held over the pushes until one shows it, or for a few seconds at
// most: after that the service's value stands (it refused the edit).
export const HOLD_MS = 3000;

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

export class PendingEdits {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.edits = new Map();
  }

  // Sets `fields` on `device` and holds them.
  apply(device, fields) {
    Object.assign(device, fields);
    const until = this.now() + HOLD_MS;
    for (const [field, value] of Object.entries(fields)) {
      this.edits.set(`${device.serial}\u0000${field}`, { serial: device.serial, field, value, until });
    }
  }

  // Puts the held edits into a pushed list; an edit the push shows, or one
  // held too long, is let go.
  overlay(devices) {
    if (!this.edits.size) return devices;
    const bySerial = new Map(devices.map((d) => [d.serial, d]));
    const now = this.now();
    for (const [key, edit] of this.edits) {
      const device = bySerial.get(edit.serial);
      if (!device || same(device[edit.field], edit.value) || now >= edit.until) this.edits.delete(key);
      else device[edit.field] = edit.value;
    }
    return devices;
  }
}
