// The page's own failures (uncaught errors, rejected promises, video
// decoder errors) go into the service's log through POST /api/client-log,
// so an operator sees them without the browser's developer tools. A page
// that fails in a loop must not flood the log: the same text once a minute,
// and at most a few lines a minute in all.
import { post } from './api.js';

const SAME_TEXT_MS = 60000;
const BURST = 5;
const REFILL_MS = 12000;
const MAX_CHARS = 500;

export class ClientLog {
  // now(): milliseconds; send(body): delivers one line.
  constructor({ now = () => Date.now(), send = (body) => post('/api/client-log', { json: body }) } = {}) {
    this.now = now;
    this.send = send;
    this.tokens = BURST;
    this.refilledAt = now();
    this.lastSent = new Map();
    this.dropped = 0;
  }

  // True when the line went out.
  report(level, message, serial = null) {
    const text = String(message ?? '').trim().slice(0, MAX_CHARS);
    if (!text) return false;
    const t = this.now();
    const gained = Math.floor((t - this.refilledAt) / REFILL_MS);
    if (gained > 0) {
      this.tokens = Math.min(BURST, this.tokens + gained);
      this.refilledAt += gained * REFILL_MS;
    }
    const key = `${level}|${serial ?? ''}|${text}`;
    const last = this.lastSent.get(key);
    if ((last !== undefined && t - last < SAME_TEXT_MS) || this.tokens < 1) {
      this.dropped += 1;
      return false;
    }
    this.tokens -= 1;
    this.lastSent.set(key, t);
    if (this.lastSent.size > 200) this.lastSent.delete(this.lastSent.keys().next().value);
    const dropped = this.dropped;
    this.dropped = 0;
    const suffix = dropped ? ` (${dropped} righe precedenti non inviate)` : '';
    this.send({ level, message: `${text}${suffix}`, serial });
    return true;
  }

  // Uncaught errors and unhandled rejections of the page.
  watch(target = window) {
    target.addEventListener('error', (ev) => {
      const where = ev.filename ? ` (${ev.filename.replace(location.origin, '')}:${ev.lineno})` : '';
      this.report('error', `Errore nella pagina: ${ev.message || ev.error}${where}`);
    });
    target.addEventListener('unhandledrejection', (ev) => {
      this.report('error', `Promessa rifiutata nella pagina: ${ev.reason?.message ?? ev.reason}`);
    });
  }
}
