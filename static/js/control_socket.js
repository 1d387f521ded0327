// The dashboard's control channel "/ws": device list and log pushes in,
// commands out. While the channel is down the device list is polled from
// GET /api/devices, and the channel is tried again.

const RETRY_MS = 3000;
const POLL_MS = 1000;

export class ControlSocket {
  // handlers: onDevices(devicesMessage), onLog(entry), onLink(state) with
  // state 'ws' (live channel), 'poll' (REST only) or 'down'.
  constructor(handlers) {
    this.handlers = handlers;
    this.socket = null;
    this.pollTimer = null;
    this.retryTimer = null;
    this.link = null;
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
    socket.onopen = () => this._setLink('ws');
    socket.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (msg?.type === 'devices') this.handlers.onDevices?.(msg);
      else if (msg?.type === 'log') this.handlers.onLog?.(msg.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      clearTimeout(this.retryTimer);
      this.retryTimer = setTimeout(() => this._connect(), RETRY_MS);
      this._poll();
    };
  }

  async _poll() {
    clearTimeout(this.pollTimer);
    this.pollTimer = null;
    if (this.connected) return;
    try {
      const res = await fetch('/api/devices', { cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      const msg = await res.json();
      if (!this.connected) {
        this._setLink('poll');
        this.handlers.onDevices?.(msg);
      }
    } catch {
      if (!this.connected) this._setLink('down');
    }
    if (!this.connected) this.pollTimer = setTimeout(() => this._poll(), POLL_MS);
  }
}
