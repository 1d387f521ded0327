// One phone's card: status, label, live video and the phone's own buttons;
// pointer and wheel input on the picture go to that phone.
import { StreamClient } from './stream_client.js';
import { framePoint, wheelScroll, buttonKeycode, KEYCODE } from './input_mapping.js';
import { statusText, statusWithReason, streamReason } from './format.js';
import { icon } from './icons.js';
import { pickVideoPath } from './video_path.js';
import { MsePlayer } from './mse_player.js';
import { batteryInfo } from './battery.js';
import { parseTags } from './device_filters.js';

// Why this page shows no video when neither decoding path has H.264.
// Outside a secure context (plain http to another PC's address) the browser
// offers no VideoDecoder at all.
function noDecoderReason() {
  const media = typeof MediaSource === 'function' ? 'Media Source non decodifica H.264' : 'manca Media Source';
  if (typeof VideoDecoder !== 'function') {
    return window.isSecureContext
      ? `manca WebCodecs e ${media}`
      : `pagina non sicura: WebCodecs richiede https o localhost, e ${media}`;
  }
  return `WebCodecs non decodifica H.264 e ${media}`;
}

// The one place a tile picks how its video is decoded: {sink} with chunk(),
// reset() and detach(), or {reason} when this page cannot show video.
export async function chooseDecoder(decoders, canvas, onEvent) {
  const path = await pickVideoPath();
  if (path === 'webcodecs') return { sink: decoders.attach(canvas, onEvent) };
  // Without WebCodecs (plain http from another PC) Media Source decodes.
  if (path === 'mse') return { sink: new MsePlayer(canvas, onEvent) };
  return { reason: noDecoderReason() };
}

const BUTTONS = [
  ['back', 'Indietro', { keycode: KEYCODE.BACK }],
  ['home', 'Home', { keycode: KEYCODE.HOME }],
  ['recents', 'App recenti', { keycode: KEYCODE.APP_SWITCH }],
  ['power', 'Accensione', { keycode: KEYCODE.POWER }],
  ['screenOn', 'Schermo acceso', { route: 'screen-on' }],
  ['screenOff', 'Schermo spento', { route: 'screen-off' }],
  ['screenshot', 'Screenshot', { screenshot: true }],
  ['reboot', 'Riavvia', { route: 'reboot', confirm: true }],
  ['restartVideo', 'Riavvia video', { restartVideo: true }],
  ['nativeWindow', 'Apri in una finestra scrcpy sul PC', { nativeWindow: true }],
  ['expand', 'Schermo intero', { fullscreen: true }],
];
// Always on the card while there is room; the others only in its "⋯" menu.
const ON_CARD = new Set(['back', 'home', 'recents', 'power', 'screenshot', 'expand']);

// Whether the service found the scrcpy desktop program, from its
// information route; the window button shows only then.
let nativeViewerAvailable = false;
export function setNativeViewerAvailable(on) {
  nativeViewerAvailable = Boolean(on);
  for (const el of document.querySelectorAll('[data-button="nativeWindow"]')) el.hidden = !nativeViewerAvailable;
}

export class Tile {
  // actions: command(cmd) on "/ws", focus(serial), rest(serial, route),
  // screenshot(serial), select(serial, on), label(serial),
  // labelColor(serial, color), fullscreen(tile), restartStream(serial),
  // tags(serial, list), mark(serial, 'played' | 'skipped', on),
  // reportError(serial, text).
  constructor(device, decoders, actions) {
    this.serial = device.serial;
    this.actions = actions;
    this.frame = { width: 0, height: 0 };
    this.hasPicture = false;
    // The video connection: 'idle', 'connecting', 'closed' (by the service),
    // 'lost' or 'silent' (declared dead); closeReason is the close text.
    this.streamState = 'idle';
    this.streamEnds = 0;
    this.closeReason = '';
    // How the last connection broke or went silent, while no picture came
    // since: the tile says "disconnesso" through the reconnection attempts.
    this.linkLost = '';
    // Why the phone has no video, from the service's log ({fatal, text}).
    this.reason = null;
    this.decoderError = '';
    this.unsupported = '';
    this.touching = false;
    this.el = this._build();
    this.decoder = null;
    this.stream = null;
    this.update(device);
    chooseDecoder(decoders, this.canvas, (ev) => this._onDecoder(ev)).then(({ sink, reason }) => {
      if (this.destroyed) {
        sink?.detach();
        return;
      }
      if (!sink) {
        this.unsupported = reason;
      } else {
        this.decoder = sink;
        this.stream = new StreamClient(this.serial, sink, (state, detail) => this._onStream(state, detail));
      }
      this.update(this.device);
    });
  }

  _build() {
    const el = document.createElement('article');
    el.className = 'tile';
    el.dataset.serial = this.serial;
    el.innerHTML = `
      <header class="tile-head" draggable="true" title="Trascina per cambiare posizione">
        <label class="check" title="Seleziona"><input type="checkbox" class="tile-select" aria-label="Seleziona"><span></span></label>
        <span class="badge"></span>
        <button class="tile-label" title="Rinomina"></button>
        <input class="label-input" type="text" hidden maxlength="80" aria-label="Etichetta del telefono" placeholder="Etichetta">
        <input type="color" class="tile-color" title="Colore dell'etichetta" aria-label="Colore dell'etichetta">
        <span class="role"></span>
        <span class="tile-chips" data-hook="chips"></span>
      </header>
      <div class="tile-meta">
        <span class="battery" title="Batteria"></span>
        <span class="mark mark-autoclick" hidden title="Un ciclo di auto-click è in corso su questo telefono">auto-click</span>
        <span class="spacer"></span>
        <button class="mark mark-toggle" data-mark="played" aria-pressed="false" title="Segna come giocato">giocato</button>
        <button class="mark mark-toggle" data-mark="skipped" aria-pressed="false" title="Segna come saltato">saltato</button>
      </div>
      <div class="tile-tags">
        <span class="tag-list"></span>
        <button class="tag-edit" title="Modifica i tag" aria-label="Modifica i tag">+ tag</button>
        <input class="tag-input" type="text" hidden placeholder="tag separati da virgole" aria-label="Tag del telefono">
      </div>
      <div class="screen" tabindex="-1">
        <canvas class="video" width="9" height="16"></canvas>
        <div class="overlay"><span class="overlay-text"></span><span class="overlay-detail"></span><button class="overlay-action" hidden>Riavvia video</button></div>
      </div>
      <footer class="tile-foot">
        <span class="model"></span><span class="serial"></span>
      </footer>
      <nav class="tile-actions" aria-label="Comandi del telefono">${BUTTONS.filter(([name]) => ON_CARD.has(name)).map(([name, title]) =>
        `<button class="icon-btn" type="button" data-button="${name}" title="${title}" aria-label="${title}">${icon(name)}</button>`).join('')}<button class="icon-btn" type="button" data-button="more" title="Tutti i comandi" aria-label="Tutti i comandi" aria-haspopup="true" aria-expanded="false">${icon('more')}</button></nav>`;
    this.canvas = el.querySelector('canvas');
    this.screen = el.querySelector('.screen');
    this.overlayText = el.querySelector('.overlay-text');
    this.overlayDetail = el.querySelector('.overlay-detail');
    this.overlayAction = el.querySelector('.overlay-action');
    this.badge = el.querySelector('.badge');
    this.label = el.querySelector('.tile-label');
    this.role = el.querySelector('.role');
    this.checkbox = el.querySelector('.tile-select');
    el.querySelector('.serial').textContent = this.serial;
    this.checkbox.addEventListener('change', () => this.actions.select(this.serial, this.checkbox.checked));
    this.labelInput = el.querySelector('.label-input');
    this.label.addEventListener('click', () => this._editLabel());
    this.labelInput.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this._endLabel(true);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        this._endLabel(false);
      }
    });
    this.labelInput.addEventListener('blur', () => this._endLabel(true));
    this.color = el.querySelector('.tile-color');
    this.color.addEventListener('change', () => this.actions.labelColor(this.serial, this.color.value));
    // In a native window the action brings the phone back to the grid: a
    // stream start closes the window first.
    this.overlayAction.addEventListener('click', () => {
      if (this.device.native_window) this.actions.command({ action: 'start_stream', serial: this.serial });
      else this.restartVideo();
    });
    this.battery = el.querySelector('.battery');
    this.autoclickMark = el.querySelector('.mark-autoclick');
    this.markButtons = [...el.querySelectorAll('.mark-toggle')];
    for (const btn of this.markButtons) {
      btn.addEventListener('click', () => this.actions.mark(this.serial, btn.dataset.mark, !this.device[btn.dataset.mark]));
    }
    this.tagList = el.querySelector('.tag-list');
    this.tagEdit = el.querySelector('.tag-edit');
    this.tagInput = el.querySelector('.tag-input');
    this.tagEdit.addEventListener('click', () => this._editTags());
    this.tagInput.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this._endTags(true);
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        this._endTags(false);
      }
    });
    this.tagInput.addEventListener('blur', () => this._endTags(true));
    this.moreButton = el.querySelector('[data-button="more"]');
    this.tagsRow = el.querySelector('.tile-tags');
    el.querySelector('.tile-actions').addEventListener('click', (ev) => {
      const name = ev.target.closest('button')?.dataset.button;
      if (name === 'more') {
        this.toggleMenu();
        return;
      }
      const spec = BUTTONS.find(([n]) => n === name)?.[2];
      if (spec) this._button(spec);
    });
    this._bindInput();
    return el;
  }

  // The "⋯" menu: every command of the card by name, the ones the card
  // shows too, so that a narrow card hides none for good.
  toggleMenu(show = !this.menu) {
    if (!show) {
      this.menu?.remove();
      this.menu = null;
      this.moreButton.setAttribute('aria-expanded', 'false');
      return false;
    }
    Tile.closeAllMenus();
    const menu = document.createElement('div');
    menu.className = 'tile-menu';
    menu.dataset.serial = this.serial;
    menu.setAttribute('aria-label', 'Comandi del telefono');
    const entries = BUTTONS.filter(([name]) => name !== 'nativeWindow' || nativeViewerAvailable)
      .map(([name, title]) => [name, title, icon(name)]);
    entries.push(['tags', 'Modifica i tag', icon('tags')]);
    menu.innerHTML = entries.map(([name, title, svg]) =>
      `<button type="button" data-button="${name}">${svg}<span>${title}</span></button>`).join('');
    menu.addEventListener('click', (ev) => {
      const name = ev.target.closest('button')?.dataset.button;
      if (!name) return;
      this.toggleMenu(false);
      if (name === 'tags') {
        this._editTags();
        return;
      }
      const spec = BUTTONS.find(([n]) => n === name)?.[2];
      if (spec) this._button(spec);
    });
    document.body.append(menu);
    const at = this.moreButton.getBoundingClientRect();
    const height = menu.offsetHeight;
    menu.style.left = `${Math.max(8, Math.min(at.right - menu.offsetWidth, window.innerWidth - menu.offsetWidth - 8))}px`;
    menu.style.top = `${at.bottom + height + 8 < window.innerHeight ? at.bottom + 4 : Math.max(8, at.top - height - 4)}px`;
    this.menu = menu;
    this.moreButton.setAttribute('aria-expanded', 'true');
    menu.querySelector('button')?.focus({ preventScroll: true });
    const away = (ev) => {
      if (this.menu !== menu) return document.removeEventListener('pointerdown', away, true);
      if (!menu.contains(ev.target) && !this.moreButton.contains(ev.target)) this.toggleMenu(false);
    };
    document.addEventListener('pointerdown', away, true);
    return true;
  }

  // Closes every card's menu; true when one was open.
  static closeAllMenus() {
    let closed = false;
    for (const menu of document.querySelectorAll('.tile-menu')) {
      menu.remove();
      closed = true;
    }
    for (const btn of document.querySelectorAll('.tile-actions [data-button="more"][aria-expanded="true"]')) btn.setAttribute('aria-expanded', 'false');
    return closed;
  }

  _editLabel() {
    this.labelInput.value = this.device.label ?? '';
    this.labelInput.hidden = false;
    this.label.hidden = true;
    this.labelInput.focus();
    this.labelInput.select();
  }

  _endLabel(save) {
    if (this.labelInput.hidden) return;
    this.labelInput.hidden = true;
    this.label.hidden = false;
    const label = this.labelInput.value.trim();
    if (save && label !== (this.device.label ?? '')) this.actions.label(this.serial, label);
    if (!save) this.label.focus();
  }

  _editTags() {
    this.tagInput.value = (this.device.tags ?? []).join(', ');
    this.tagsRow.classList.add('editing');
    this.tagInput.hidden = false;
    this.tagEdit.hidden = true;
    this.tagList.hidden = true;
    this.tagInput.focus();
    this.tagInput.select();
  }

  _endTags(save) {
    if (this.tagInput.hidden) return;
    this.tagsRow.classList.remove('editing');
    this.tagInput.hidden = true;
    this.tagEdit.hidden = false;
    this.tagList.hidden = false;
    if (!save) return;
    const tags = parseTags(this.tagInput.value);
    if (JSON.stringify(tags) !== JSON.stringify(this.device.tags ?? [])) this.actions.tags(this.serial, tags);
  }

  _button(spec) {
    if (spec.keycode !== undefined) {
      this.actions.command({ action: 'keyevent', serial: this.serial, keycode: spec.keycode, metastate: 0 });
    } else if (spec.route) {
      this.actions.rest(this.serial, spec.route, spec.confirm);
    } else if (spec.screenshot) {
      this.actions.screenshot(this.serial);
    } else if (spec.fullscreen) {
      this.actions.fullscreen(this);
    } else if (spec.restartVideo) {
      this.restartVideo();
    } else if (spec.nativeWindow) {
      this.actions.command({ action: 'open_native_viewer', serial: this.serial });
    }
  }

  // The service stops the phone's session and starts a new one; the video
  // connection follows by itself when the old session closes it.
  restartVideo() {
    this.reason = null;
    this.decoderError = '';
    this.actions.restartStream(this.serial);
    this._render();
  }

  // A line of the service's log about this phone.
  streamLog(entry) {
    const reason = streamReason(entry?.message);
    if (!reason) return;
    this.reason = reason;
    this._render();
  }

  // Pointer, wheel and mouse buttons on the picture, in the picture's pixels.
  _bindInput() {
    const s = this.screen;
    const point = (ev, clamp) =>
      framePoint(ev.clientX, ev.clientY, this.canvas.getBoundingClientRect(), this.frame.width, this.frame.height, { clamp });
    const touch = (phase, p) =>
      this.actions.command({ action: 'touch', touch_action: phase, x: p.x, y: p.y, w: p.w, h: p.h, pressure: phase === 'up' ? 0 : 1 });
    s.addEventListener('pointerenter', () => {
      this.actions.focus(this.serial);
      this.actions.hover?.(this.serial, true);
    });
    s.addEventListener('pointerleave', () => this.actions.hover?.(this.serial, false));
    s.addEventListener('contextmenu', (ev) => ev.preventDefault());
    s.addEventListener('pointerdown', (ev) => {
      if (!this.live) return;
      const key = buttonKeycode(ev.button);
      if (key !== null) {
        ev.preventDefault();
        this.actions.command({ action: 'keyevent', serial: this.serial, keycode: key, metastate: 0 });
        return;
      }
      if (ev.button !== 0) return;
      const p = point(ev, false);
      if (!p) return;
      ev.preventDefault();
      s.focus({ preventScroll: true });
      this.actions.focus(this.serial);
      this.touching = true;
      this.lastPoint = p;
      touch('down', p);
    });
    s.addEventListener('pointermove', (ev) => {
      if (!this.touching) return;
      const p = point(ev, true);
      if (!p || (p.x === this.lastPoint.x && p.y === this.lastPoint.y)) return;
      this.lastPoint = p;
      touch('move', p);
    });
    const release = (ev) => {
      if (!this.touching) return;
      this.touching = false;
      touch('up', point(ev, true) ?? this.lastPoint);
    };
    s.addEventListener('pointerup', release);
    // A touch never stays pressed once the pointer has left the picture.
    s.addEventListener('pointerleave', release);
    s.addEventListener('pointercancel', release);
    // In the grid the wheel scrolls the grid (Alt+wheel scrolls the phone);
    // full screen it scrolls the phone.
    s.addEventListener('wheel', (ev) => {
      if (!this.live) return;
      if (!this.el.classList.contains('fullscreen') && !ev.altKey) return;
      const p = point(ev, true);
      if (!p) return;
      ev.preventDefault();
      this.actions.focus(this.serial);
      const { hscroll, vscroll } = wheelScroll(ev.deltaX, ev.deltaY);
      this.actions.command({ action: 'scroll', x: p.x, y: p.y, w: p.w, h: p.h, hscroll, vscroll });
    }, { passive: false });
  }

  get live() {
    return this.hasPicture && this.frame.width > 0;
  }

  _onDecoder(ev) {
    if (ev.type === 'size') {
      const turned = ev.width !== this.frame.width || ev.height !== this.frame.height;
      this.frame = { width: ev.width, height: ev.height };
      if (turned) this.el.dispatchEvent(new CustomEvent('tessaro:frame-size', { bubbles: true, detail: { serial: this.serial } }));
    } else if (ev.type === 'picture') {
      // A picture on screen answers every earlier reason.
      this.hasPicture = true;
      this.linkLost = '';
      this.reason = null;
      this.decoderError = '';
      this._render();
    } else if (ev.type === 'error') {
      if (ev.message !== this.decoderError) {
        console.warn(`${this.serial}: errore decodifica video: ${ev.message}`);
        this.actions.reportError?.(this.serial, `errore decodifica video: ${ev.message}`);
      }
      this.decoderError = ev.message;
      this._render();
    }
  }

  _onStream(state, detail = '') {
    // 'live' here means bytes arrived; the overlay lifts at the first picture.
    if (state === 'live') return;
    this.streamState = state;
    // How many times the video connection ended: a restart of the session shows here.
    if (state === 'closed' || state === 'lost') this.streamEnds += 1;
    this.closeReason = state === 'closed' || state === 'lost' ? detail : '';
    if (state === 'lost') this.linkLost = `connessione interrotta (${detail})`;
    if (state === 'silent') this.linkLost = 'nessun dato dal servizio';
    if (state !== 'connecting') this.hasPicture = false;
    this._render();
  }

  setLite(lite) {
    this.lite = lite;
    this.stream?.setLite(lite);
  }

  update(device) {
    const wasOnline = this.device?.status === 'online';
    this.device = device;
    const online = device.status === 'online';
    // Reasons from before the phone went away say nothing about its return.
    if (online && !wasOnline) this.reason = null;
    if (online && device.streaming && this.stream) {
      if (this.lite !== undefined) this.stream.setLite(this.lite);
      this.stream.start();
    } else {
      this.stream?.stop();
      this.hasPicture = false;
      this.linkLost = '';
      this.streamState = 'idle';
    }
    this._render();
  }

  setRole(role) {
    if ((role ?? '') === this.el.dataset.role) return;
    this.role.textContent = role === 'leader' ? 'guida' : role === 'follower' ? 'segue' : '';
    this.el.dataset.role = role ?? '';
  }

  setFocused(on) {
    this.el.classList.toggle('focused', on);
  }

  _render() {
    const d = this.device;
    // The list arrives every second, mostly unchanged: touch the DOM only on change.
    const key = JSON.stringify([d, this.hasPicture, this.streamState, this.closeReason, this.linkLost, this.reason,
      this.decoderError, this.unsupported]);
    if (key === this.renderedKey) return;
    this.renderedKey = key;
    const online = d.status === 'online';
    this.el.dataset.status = d.status;
    // The phone's PC ("" for this one), for the modules that group by PC.
    this.el.dataset.host = d.host ?? '';
    this.badge.className = `badge status-${d.status}`;
    this.badge.textContent = statusText(d.status);
    this.badge.title = statusWithReason(d);
    this.label.textContent = d.display_name || d.serial;
    // The colour is whatever a dashboard stored: only a real CSS colour is used.
    const color = d.label_color && CSS.supports('color', d.label_color) ? d.label_color : '';
    this.label.style.setProperty('--label-color', color || 'transparent');
    this.label.classList.toggle('has-color', Boolean(color));
    if (/^#[0-9a-f]{6}$/i.test(d.label_color) && document.activeElement !== this.color) this.color.value = d.label_color;
    // The model is the title already when the phone has no label.
    const name = d.display_name || d.serial;
    this.el.querySelector('.model').textContent = d.model && d.model !== name ? d.model : d.product || '';
    this.checkbox.checked = Boolean(d.selected);
    this.checkbox.setAttribute('aria-label', `Seleziona ${d.display_name || d.serial}`);
    this.checkbox.parentElement.title = `Seleziona ${d.display_name || d.serial}`;
    this.el.classList.toggle('selected', Boolean(d.selected));
    this.el.classList.toggle('screen-off', d.screen_on === false);
    this._renderMeta(d);

    const { state, text, detail } = this._videoState();
    this.el.dataset.video = state;
    this.overlayText.textContent = text;
    this.overlayDetail.textContent = detail;
    this.overlayAction.hidden = !['novideo', 'failed', 'native', 'stopped'].includes(state);
    this.overlayAction.textContent = { native: 'Riporta nella griglia', stopped: 'Avvia video' }[state] ?? 'Riavvia video';
  }

  _renderMeta(d) {
    const b = batteryInfo(d);
    this.battery.textContent = b.text;
    this.battery.title = b.title;
    this.battery.dataset.level = b.level;
    this.battery.classList.toggle('stale', b.stale);
    this.battery.classList.toggle('hot', b.hot);
    this.autoclickMark.hidden = !d.autoclick;
    for (const btn of this.markButtons) {
      const on = Boolean(d[btn.dataset.mark]);
      btn.setAttribute('aria-pressed', String(on));
      btn.classList.toggle('on', on);
    }
    this.el.classList.toggle('played', Boolean(d.played));
    this.el.classList.toggle('skipped', Boolean(d.skipped));
    const tags = d.tags ?? [];
    this.tagList.replaceChildren(...tags.map((t) => Object.assign(document.createElement('span'), { className: 'tag', textContent: t })));
    this.tagEdit.textContent = 'modifica';
    this.tagsRow.classList.toggle('has-tags', tags.length > 0);
  }

  // What the picture area says, most telling first: the phone's status, a
  // page that cannot decode, the picture itself, the reason the service
  // gave up (its device record's error, else its log), then the state of
  // the video connection.
  _videoState() {
    const d = this.device;
    const transient = this.reason && !this.reason.fatal ? this.reason.text : '';
    if (d.status !== 'online') return { state: 'offline', text: statusWithReason(d), detail: '' };
    if (d.native_window) return { state: 'native', text: 'in una finestra scrcpy', detail: 'il video è nella finestra sul PC' };
    // Stopped by an operator: it stays so until someone starts it again.
    if (d.video_stopped && !d.streaming) return { state: 'stopped', text: 'video fermato', detail: 'riparte solo quando lo avvii' };
    if (this.unsupported) return { state: 'unsupported', text: 'video non supportato', detail: this.unsupported };
    if (this.hasPicture) return { state: 'live', text: '', detail: '' };
    // The service's own record first: it holds, say, the missing server file
    // for a page opened long after the log line.
    if (d.error) return { state: 'failed', text: 'nessun video', detail: d.error };
    if (this.reason?.fatal) return { state: 'failed', text: 'nessun video', detail: this.reason.text };
    if (!d.streaming) return { state: 'novideo', text: 'nessun video', detail: transient };
    if (!this.stream) return { state: 'connecting', text: 'connessione…', detail: '' };
    if (this.linkLost) return { state: 'disconnected', text: 'disconnesso', detail: `${this.linkLost}: riconnessione…` };
    const detail = this.decoderError ? `errore di decodifica: ${this.decoderError}` : transient || this.closeReason;
    if (this.streamState === 'closed') return { state: 'reconnecting', text: 'riconnessione…', detail };
    return { state: 'connecting', text: 'connessione…', detail };
  }

  destroy() {
    this.destroyed = true;
    this.stream?.stop();
    this.decoder?.detach();
    this.el.remove();
  }
}
