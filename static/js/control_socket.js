// The dashboard's control channel "/ws": device list and log pushes in,
// commands out. While the channel is down the device list is polled from
// GET /api/devices, and the channel is tried again with back-off.
import { SilenceWatch } from './silence_watch.js';

const RETRY_MS = [1000, 2000, 4000, 8000];
const POLL_MS = 1000;
// The service pushes the device list every second: 5 s of silence is a dead
// channel (a frozen service keeps the socket open).
const SILENCE_MS = 5000;
// A poll that hangs means the service does not answer either.
const POLL_LIMIT_MS = 3000;

export class ControlSocket {
  // handlers: onDevices(devicesMessage), onLog(entry), onMessage(any pushed
  // message, by its "type"), onLink(state) with
  // state 'ws' (live channel), 'poll' (REST only) or 'down'.
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.pollTimer = null;
    this.retryTimer = null;
    this.link = null;
    this.retries = 0;
    this.watch = new SilenceWatch(SILENCE_MS, () => this._dead());
  }

  start() {
    this._connect();
    this._poll();
  }

  get connected() {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  // Sends one command; false when the channel is not open.
  send(command) {
    if (!this.connected) return false;
    this.socket.send(JSON.stringify(command));
    return true;
  }

  _setLink(state) {
    if (state === this.link) return;
    this.link = state;
    this.handlers.onLink?.(state);
  }

  _connect() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${location.host}/ws`);
    this.socket = socket;
    this.watch.start();
    socket.onopen = () => this._setLink('ws');
    socket.onmessage = (ev) => {
      this.watch.touch();
      this.retries = 0;
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg?.type === 'devices') this.handlers.onDevices?.(msg);
      else if (msg?.type === 'log') this.handlers.onLog?.(msg.data);
      if (typeof msg?.type === 'string') this.handlers.onMessage?.(msg);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this._lost();
    };
  }

  // Silence: the socket may still look open; drop it and treat it as closed.
  _dead() {
    const socket = this.socket;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = null;
    try { socket.close(); } catch { /* already closed */ }
    this._lost();
  }

  _lost() {
    this.watch.stop();
    this.socket = null;
    // Down until a poll proves the service still answers.
    this._setLink('down');
    clearTimeout(this.retryTimer);
    const delay = RETRY_MS[Math.min(this.retries, RETRY_MS.length - 1)];
    this.retries += 1;
    this.retryTimer = setTimeout(() => this._connect(), delay);
    this._poll();
  }

  async _poll() {
    clearTimeout(this.pollTimer);
    this.pollTimer = null;
    // One poll at a time: a lost channel must not start a second chain.
    if (this.connected || this.polling) return;
    this.polling = true;
    try {
      const res = await fetch('/api/devices', { cache: 'no-store', signal: AbortSignal.timeout(POLL_LIMIT_MS) });
      if (!res.ok) throw new Error(String(res.status));
      const msg = await res.json();
      if (!this.connected) {
        this._setLink('poll');
        this.handlers.onDevices?.(msg);
      }
    } catch {
      if (!this.connected) this._setLink('down');
    }
    this.polling = false;
    if (!this.connected) this.pollTimer = setTimeout(() => this._poll(), POLL_MS);
  }
}
