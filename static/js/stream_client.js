// One phone's video connection: opens "/ws/stream/{serial}", feeds its frame
// items to the decoder and reconnects with back-off when the stream ends.

const BACKOFF_MS = [500, 1000, 2000, 4000, 8000];

export class StreamClient {
  // `sink` has chunk(buffer) and reset(); `onState` gets 'connecting',
  // 'live' (first item arrived) or 'waiting' (closed, retry scheduled).
  constructor(serial, sink, onState) {
    this.serial = serial;
    this.sink = sink;
    this.onState = onState;
    this.lite = false;
    this.socket = null;
    this.timer = null;
    this.failures = 0;
    this.wanted = false;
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

  _close() {
    const socket = this.socket;
    this.socket = null;
    if (socket) {
      socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
      try { socket.close(); } catch { /* already closed */ }
    }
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
    socket.onmessage = (ev) => {
      if (!(ev.data instanceof ArrayBuffer)) return;
      if (!received) {
        received = true;
        this.failures = 0;
        this.onState('live');
      }
      this.sink.chunk(ev.data);
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (!this.wanted) return;
      // 1008 "stream non attivo" or the end of a session: try again later,
      // sooner when the connection had carried video.
      if (!received) this.failures += 1;
      const delay = BACKOFF_MS[Math.min(this.failures, BACKOFF_MS.length - 1)];
      this.onState('waiting');
      this.timer = setTimeout(() => {
        this.timer = null;
        if (this.wanted) this._open();
      }, delay);
    };
  }
}
