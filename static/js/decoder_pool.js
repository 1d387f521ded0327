// Hands each tile's canvas to one of a few decoder workers and relays its
// frame items there; the workers report picture sizes and failures back.

const WORKER_COUNT = Math.max(1, Math.min(4, Math.floor((navigator.hardwareConcurrency || 2) / 2)));

export class DecoderPool {
  constructor() {
    this.workers = [];
    this.listeners = new Map();
    this.nextWorker = 0;
    this.nextId = 1;
  }

  _worker() {
    if (this.workers.length < WORKER_COUNT) {
      const worker = new Worker('/static/decoder-worker.js', { type: 'module' });
      worker.onmessage = ({ data }) => this.listeners.get(data.id)?.(data);
      this.workers.push(worker);
    }
    const worker = this.workers[this.nextWorker % this.workers.length];
    this.nextWorker += 1;
    return worker;
  }

  // Takes over the canvas; `onEvent` gets {type: 'size'|'picture'|'error', ...}.
  attach(canvas, onEvent) {
    const id = this.nextId++;
    const worker = this._worker();
    const offscreen = canvas.transferControlToOffscreen();
    this.listeners.set(id, onEvent);
    worker.postMessage({ type: 'attach', id, canvas: offscreen }, [offscreen]);
    return {
      chunk: (buffer) => worker.postMessage({ type: 'chunk', id, data: buffer }, [buffer]),
      reset: () => worker.postMessage({ type: 'reset', id }),
      detach: () => {
        worker.postMessage({ type: 'detach', id });
        this.listeners.delete(id);
      },
    };
  }
}
