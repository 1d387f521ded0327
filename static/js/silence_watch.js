// A time limit on a connection's silence. A socket whose peer froze or whose
// route died stays "open" for minutes; the service always sends something
// (a device list every second on "/ws", frames or a ping every 2 s on a
// video socket), so silence longer than the limit means the link is dead.

export class SilenceWatch {
  // `onSilent` runs once per start(), when nothing came for `limitMs`.
  constructor(limitMs, onSilent) {
    this.limitMs = limitMs;
    this.onSilent = onSilent;
    this.timer = null;
    this.last = 0;
  }

  start() {
    this.stop();
    this.last = performance.now();
    this._arm(this.limitMs);
  }

  // Called for every message: only a time stamp, the timer re-arms itself.
  touch() {
    this.last = performance.now();
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  _arm(ms) {
    this.timer = setTimeout(() => {
      const quiet = performance.now() - this.last;
      if (quiet < this.limitMs) {
        this._arm(this.limitMs - quiet);
        return;
      }
      this.timer = null;
      this.onSilent();
    }, ms);
  }
}
