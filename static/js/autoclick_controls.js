// Auto-click controls in a phone's full-screen view: pick the point on the
// screen (or type it in the phone's pixels), the mean interval, the jitter
// and the number of presses; start and stop the phone's loop on "/ws". The
// cards of phones whose loop runs carry a mark.
import { get, errorText } from './api.js';
import { toast } from './toasts.js';
import { el } from './dom.js';

const STYLE = `
.autoclick { display: flex; flex-direction: column; gap: 6px; border-top: 1px solid var(--line); padding-top: 10px; margin-top: 10px; }
.autoclick h3 { margin: 0; font-size: 12px; text-transform: uppercase; letter-spacing: .06em; color: var(--muted); }
.autoclick label { display: flex; justify-content: space-between; align-items: center; gap: 8px; color: var(--muted); }
.autoclick input[type=number] { width: 110px; background: var(--bg); color: inherit; font: inherit; border: 1px solid var(--line); border-radius: 6px; padding: 4px 6px; }
.autoclick input[type=number]:focus-visible { outline: 2px solid var(--accent); outline-offset: 1px; }
.autoclick .ac-actions { display: flex; gap: 6px; flex-wrap: wrap; }
.autoclick .ac-state { color: var(--muted); font-size: 11px; margin: 0; }
.autoclick.running .ac-state { color: var(--online); }
.autoclick-picking .screen, .autoclick-picking canvas.video { cursor: crosshair !important; }
.tile.autoclick-on .tile-head::after { content: 'auto-click'; font-size: 10px; padding: 1px 5px; border-radius: 8px; background: var(--accent); color: #fff; margin-left: 4px; }
`;

// The phone's pixel under a point of the picture, from where the point lies
// within the element that shows the whole screen.
export function phonePoint(rect, clientX, clientY, size) {
  const fx = Math.min(Math.max((clientX - rect.left) / rect.width, 0), 1);
  const fy = Math.min(Math.max((clientY - rect.top) / rect.height, 0), 1);
  return { x: Math.round(fx * (size.width - 1)), y: Math.round(fy * (size.height - 1)) };
}

export class AutoClickControls {
  constructor(serial, container) {
    this.serial = serial;
    const num = (name, value, min, title) =>
      el('input', { type: 'number', class: `ac-${name}`, value: String(value), min: String(min), step: '1', title, 'aria-label': title });
    this.x = num('x', 540, 0, 'X sul telefono (pixel)');
    this.y = num('y', 1200, 0, 'Y sul telefono (pixel)');
    this.interval = num('interval', 1000, 150, 'Intervallo medio (ms)');
    this.jitter = num('jitter', 8, 0, 'Scostamento massimo (pixel)');
    this.count = num('count', 0, 0, 'Numero di pressioni (0 = senza limite)');
    this.state = el('p', { class: 'ac-state', text: 'fermo' });
    const pick = el('button', { class: 'btn small ac-pick', type: 'button', text: 'Scegli punto', title: 'Fai clic sullo schermo del telefono' });
    const start = el('button', { class: 'btn small ac-start', type: 'button', text: 'Avvia auto-click' });
    const stop = el('button', { class: 'btn small ac-stop', type: 'button', text: 'Ferma' });
    const field = (text, input) => el('label', {}, el('span', { text }), input);
    this.root = el('section', { class: 'autoclick', 'data-serial': serial, 'aria-label': 'Auto-click di questo telefono' },
      el('h3', { text: 'Auto-click' }), field('X (pixel)', this.x), field('Y (pixel)', this.y),
      field('Intervallo (ms)', this.interval), field('Scostamento (px)', this.jitter),
      field('Pressioni (0 = senza limite)', this.count),
      el('div', { class: 'ac-actions' }, pick, start, stop), this.state);
    // Keys typed here are the form's, never the phone's.
    this.root.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') e.stopPropagation();
    });
    pick.addEventListener('click', () => this.pick());
    start.addEventListener('click', () => this.start());
    stop.addEventListener('click', () => this.stop());
    container.append(this.root);
    this.refresh();
  }

  values() {
    const whole = (input, min) => Math.max(min, Math.trunc(Number(input.value) || 0));
    return { x: whole(this.x, 0), y: whole(this.y, 0), interval_ms: whole(this.interval, 150), jitter_px: whole(this.jitter, 0), count: whole(this.count, 0) };
  }

  start() {
    const v = this.values();
    window.tessaro?.send?.({ action: 'autoclick_start', serial: this.serial, ...v });
  }

  stop() {
    window.tessaro?.send?.({ action: 'autoclick_stop', serial: this.serial });
  }

  // The next press on the full-screen picture sets the point instead of
  // reaching the phone.
  async pick() {
    const res = await get(`/api/autoclick/${encodeURIComponent(this.serial)}/screen-size`);
    if (!res.ok) {
      toast(`Punto non selezionabile: ${errorText(res)}`, 'error');
      return;
    }
    const size = res.data;
    // The phone's own card shows its picture, large, while in full screen.
    const card = () => document.querySelector(`.tile[data-serial="${CSS.escape(this.serial)}"]`);
    const picture = () => card()?.querySelector('canvas.video') ?? card()?.querySelector('.screen');
    document.body.classList.add('autoclick-picking');
    this.state.textContent = 'fai clic sullo schermo…';
    const onDown = (e) => {
      const target = picture();
      if (!target || !target.contains(e.target)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      const point = phonePoint(target.getBoundingClientRect(), e.clientX, e.clientY, size);
      this.x.value = String(point.x);
      this.y.value = String(point.y);
      done();
    };
    // The press's own release and click must not reach the phone either.
    const swallow = (e) => {
      const target = picture();
      if (target && target.contains(e.target)) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    const done = () => {
      document.removeEventListener('pointerdown', onDown, true);
      document.body.classList.remove('autoclick-picking');
      setTimeout(() => {
        document.removeEventListener('pointerup', swallow, true);
        document.removeEventListener('click', swallow, true);
      }, 0);
      this.refresh();
    };
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('pointerup', swallow, true);
    document.addEventListener('click', swallow, true);
  }

  refresh() {
    const record = (window.tessaro?.devices?.() ?? []).find((d) => d.serial === this.serial);
    const running = !!record?.autoclick;
    this.root.classList.toggle('running', running);
    if (!document.body.classList.contains('autoclick-picking')) this.state.textContent = running ? 'in esecuzione' : 'fermo';
  }
}

// Marks the cards of running loops and keeps the open controls current.
export function mountAutoClickControls() {
  if (!document.getElementById('autoclick-style')) document.head.append(el('style', { id: 'autoclick-style', text: STYLE }));
  let open = null;
  document.addEventListener('tessaro:fullscreen-open', (e) => {
    const { serial, container } = e.detail ?? {};
    if (!serial || !container) return;
    open = new AutoClickControls(serial, container);
  });
  document.addEventListener('tessaro:fullscreen-close', () => {
    open?.root.remove();
    open = null;
  });
  window.tessaro?.onMessage?.('devices', (msg) => {
    for (const record of msg.data ?? []) {
      const tile = document.querySelector(`.tile[data-serial="${CSS.escape(record.serial)}"]`);
      tile?.classList.toggle('autoclick-on', !!record.autoclick);
    }
    open?.refresh();
  });
}
