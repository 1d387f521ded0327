// One phone's video connection: opens "/ws/stream/{serial}", feeds its frame
// items to the decoder and reconnects with back-off when the stream ends or
// the connection goes silent.
import { SilenceWatch } from './silence_watch.js';

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000];
// The service sends a ping after 2 s without a frame: three missed pings
// mean the connection (or the service) is dead.
const SILENCE_MS = 6000;

export class StreamClient {
  // `sink` has chunk(buffer) and reset(); `onState(state, detail)` gets
  // 'connecting', 'live' (first frame item arrived), 'closed' (the service
  // closed the connection: its session ended or none runs; detail: the
  // close reason), 'lost' (the connection broke) or 'silent' (nothing
  // arrived for SILENCE_MS: declared dead). A retry follows all but 'live'.
  constructor(serial, sink, onState) {
    this.serial = serial;
    this.sink = sink;
    this.onState = onState;
    this.lite = false;
    this.socket = null;
    this.timer = null;
    this.failures = 0;
    this.wanted = false;
    this.watch = new SilenceWatch(SILENCE_MS, () => this._silent());
  }

  start() {
    if (this.wanted) return;
    this.wanted = true;
    this.failures = 0;
    this._open();
  }

  stop() {
    this.wanted = false;
    clearTimeout(this.timer);
    this.timer = null;
    this._close();
  }

  // Out-of-view tiles take keyframes only; the service reads the mode at the
  // handshake, so a change reopens the connection.
  setLite(lite) {
    if (lite === this.lite) return;
    this.lite = lite;
    if (this.wanted && this.socket) {
      this._close();
      this._open();
    }
  }

  // `now`: also a handshake in flight (a dead one). Otherwise a handshake
  // in flight completes first: closing it midway is a failed request to the
  // browser, and the service answers it soon anyway.
  _close(now = false) {
    this.watch.stop();
    const socket = this.socket;
    this.socket = null;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    if (!now && socket.readyState === WebSocket.CONNECTING) {
      socket.onopen = () => socket.close();
      return;
    }
    try { socket.close(); } catch { /* already closed */ }
  }

  _retry(failed) {
    if (failed) this.failures += 1;
    const delay = BACKOFF_MS[Math.min(this.failures, BACKOFF_MS.length - 1)];
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (this.wanted) this._open();
    }, delay);
  }

  _silent() {
    if (!this.socket) return;
    this._close(true);
    if (!this.wanted) return;
    this.onState('silent');
    this._retry(true);
  }

  _open() {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const query = this.lite ? '?lite=1' : '';
    const socket = new WebSocket(`${scheme}://${location.host}/ws/stream/${encodeURIComponent(this.serial)}${query}`);
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    let received = false;
    this.sink.reset();
    this.onState('connecting');
    // Also a handshake that never completes counts as silence.
    this.watch.start();
    socket.onmessage = (ev) => {
      this.watch.touch();
      // Text messages ({"type": "ping"}) only keep the connection alive:
      // the decoder takes frame items alone.
      if (!(ev.data instanceof ArrayBuffer)) return;
      if (!received) {
        received = true;
        this.failures = 0;
        this.onState('live');
      }
      this.sink.chunk(ev.data);
    };
    socket.onclose = (ev) => {
      if (this.socket !== socket) return;
      this.watch.stop();
      this.socket = null;
      if (!this.wanted) return;
      // 1008 "stream non attivo" or the end of a session (1000): try again
      // later, sooner when the connection had carried video.
      const orderly = ev.code === 1000 || ev.code === 1008;
      this.onState(orderly ? 'closed' : 'lost', ev.reason || `codice ${ev.code}`);
      this._retry(!received);
    };
  }
}
