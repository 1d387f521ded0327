// The dashboard: wires the control channel, the tile grid, the toolbar, the
// log and macro panels together.
import { ControlSocket } from './js/control_socket.js';
import { DecoderPool } from './js/decoder_pool.js';
import { TileGrid } from './js/tile_grid.js';
import { setNativeViewerAvailable } from './js/tile.js';
import { LogPanel } from './js/log_panel.js';
import { MacroPanel } from './js/macros.js';
import { Toolbar } from './js/toolbar.js';
import { keyAction } from './js/input_mapping.js';
import { get, post, devicePath, errorText } from './js/api.js';
import { toast } from './js/toasts.js';
import { statusWithReason } from './js/format.js';
import { AccessLink } from './js/access_link.js';
import { PhoneView } from './js/phone_view.js';
import { SettingsPanel } from './js/settings_panel.js';
import { ClientLog } from './js/client_log.js';
import { mountUpdatePanel } from './js/update_panel.js';
import { mountBulkPanel } from './js/bulk_panel.js';
import { mountAutoClickControls } from './js/autoclick_controls.js';
import { mountScriptsPanel } from './js/scripts_panel.js';
import { mountBalancesPanel } from './js/balances_panel.js';
import { mountPcHosts } from './js/pc_hosts.js';
import { PendingEdits } from './js/pending_edits.js';
import { Dock } from './js/dock.js';
import { OverflowBar } from './js/overflow_bar.js';
import { TargetPicker, refreshTargets, setTargetSource, targetSerials, targetText } from './js/targets.js';
import { phoneName } from './js/names.js';
import { viewPref, setViewPref } from './js/view_prefs.js';
import { Selection } from './js/selection.js';

const state = {
  devices: [],
  broadcast: false,
  focused: null,       // the relay's focused phone, as last pushed
  localFocus: null,    // the phone the pointer was last over, as last sent
  hovered: null,       // the phone whose screen is under the pointer now
};
// This dashboard's own selection: another operator's boxes are theirs.
const selection = new Selection();

let socket;
let grid;
let toolbar;
let phoneView;
let logs;
let dock;
const bars = [];
const clientLog = new ClientLog();
// Listeners of "/ws" pushes by their "type", for other modules.
const pushListeners = new Map();
let linkWarned = false;
const pendingEdits = new PendingEdits();

// Commands go on "/ws"; the few with a REST twin use it while the channel is down.
function command(cmd) {
  if (socket.send(cmd)) return true;
  if (cmd.action === 'focus') post(`/api/input/focus/${encodeURIComponent(cmd.serial)}`);
  else if (cmd.action === 'broadcast') post('/api/input/broadcast', { query: { enabled: cmd.enabled } });
  else if (cmd.action === 'text' && !cmd.serial) post('/api/input/text', { query: { text: cmd.text } });
  else if (cmd.action === 'keyevent' && !cmd.serial) post('/api/input/keyevent', { query: { keycode: cmd.keycode } });
  else if (!linkWarned) {
    linkWarned = true;
    toast('Canale di controllo non collegato: comando non inviato', 'error');
  }
  return false;
}

function focus(serial) {
  if (state.localFocus === serial && state.focused === serial) return;
  state.localFocus = serial;
  command({ action: 'focus', serial });
  render();
}

// Where keys go: the phone shown full screen, else the phone whose screen
// is under the pointer, else the page.
function keyTarget() {
  return phoneView?.serial ?? state.hovered;
}

function hover(serial, on) {
  const next = on ? serial : state.hovered === serial ? null : state.hovered;
  if (next === state.hovered) return;
  state.hovered = next;
  render();
}

async function rest(serial, route, needsConfirm) {
  const name = nameOf(serial);
  if (needsConfirm && !confirm(`Riavviare ${name}?`)) return;
  const res = await post(devicePath(serial, route));
  if (!res.ok) toast(`${name}: ${errorText(res)}`, 'error');
}

async function screenshot(serial) {
  const res = await get(devicePath(serial, 'screenshot'));
  if (!res.ok || !(res.data instanceof Blob)) {
    toast(`Screenshot non riuscito: ${errorText(res)}`, 'error');
    return;
  }
  const stamp = new Date().toISOString().replace(/[:.]/g, '-').slice(0, 19);
  const link = document.createElement('a');
  link.href = URL.createObjectURL(res.data);
  link.download = `screenshot-${serial}-${stamp}.png`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  toast(`Screenshot salvato: ${link.download}`, 'success');
}

function select(serial, on) {
  selection.set(serial, on);
  sendSelection();
  for (const d of state.devices) d.selected = selection.has(d.serial);
  render();
}

// The service scopes this dashboard's input with its selection.
function sendSelection() {
  socket?.send({ action: 'selection', serials: selection.list() });
}

// The card edits the label in place; an empty one gives the phone its model name back.
async function editLabel(serial, label) {
  const device = state.devices.find((d) => d.serial === serial);
  if (device) pendingEdits.apply(device, { label, display_name: label || device.model || serial });
  render();
  const res = await post(devicePath(serial, 'label'), { query: { label } });
  if (!res.ok) toast(`Etichetta non salvata: ${errorText(res)}`, 'error');
}

async function setLabelColor(serial, color) {
  const res = await post(devicePath(serial, 'label-color'), { query: { color } });
  if (!res.ok) toast(`Colore non salvato: ${errorText(res)}`, 'error');
}

function toggleFullscreen(tile) {
  phoneView.toggle(tile);
}

function nameOf(serial) {
  const device = state.devices.find((d) => d.serial === serial);
  return device ? phoneName(device, state.devices) : serial;
}

// The page's copy of the list: this dashboard's selection and names that
// tell equal labels apart.
function pageDevices(list) {
  const named = list.map((d) => ({ ...d, selected: selection.has(d.serial) }));
  for (const d of named) d.display_name = phoneName(d, named);
  return named;
}

// The grid's new sequence becomes every phone's manual position, 1, 2, ...,
// in one request (the service writes its order file once).
async function reorder(sequence) {
  const bySerial = new Map(state.devices.map((d) => [d.serial, d]));
  const changes = sequence.map((serial, i) => [bySerial.get(serial), i + 1]).filter(([d, order]) => d && d.order !== order);
  if (!changes.length) return;
  for (const [d, order] of changes) pendingEdits.apply(d, { order });
  // What the operator sees becomes the manual order.
  toolbar.setSort('manual');
  render();
  const res = await post('/api/devices/order', { json: { serials: sequence } });
  if (!res.ok) toast(`Ordine non salvato: ${errorText(res)}`, 'error');
}

function setTags(serial, tags) {
  const device = state.devices.find((d) => d.serial === serial);
  if (device) pendingEdits.apply(device, { tags });
  command({ action: 'tags', serial, tags });
  render();
}

// "Giocato" / "saltato" on one phone.
function mark(serial, which, on) {
  const device = state.devices.find((d) => d.serial === serial);
  if (!command({ action: `set_${which}`, serial, [which]: on })) return;
  if (device) pendingEdits.apply(device, { [which]: on });
  render();
}

function resetMarks(which) {
  const text = which === 'played' ? 'giocato' : 'saltato';
  if (!confirm(`Togliere il segno "${text}" da tutti i telefoni?`)) return;
  if (!command({ action: `reset_${which}` })) return;
  for (const d of state.devices) pendingEdits.apply(d, { [which]: false });
  render();
}

// On "/ws" the restart also resets the service's back-off and closes a
// native window; without the channel, the REST routes stop and start.
async function restartStream(serial) {
  if (socket.send({ action: 'restart_stream', serial })) return;
  const path = `/api/stream/${encodeURIComponent(serial)}`;
  await post(`${path}/stop`);
  const res = await post(`${path}/start`);
  if (!res.ok) toast(`Video non avviato: ${errorText(res)}`, 'error');
}

// Start or stop the video of every phone ('start-all' or 'stop-all').
async function allStreams(which) {
  const res = await post(`/api/stream/${which}`);
  if (!res.ok) toast(`Operazione sui video non riuscita: ${errorText(res)}`, 'error');
  else if (which === 'stop-all') toast('Video fermati: restano fermi finché non li avvii di nuovo', 'info');
  else toast('Video avviati sui telefoni online', 'success');
}

// Status changes after the first list are announced; "back online" only for
// a phone whose loss was announced.
const announcedLost = new Set();
function announce(previous, devices) {
  if (!previous) return;
  const before = new Map(previous.map((d) => [d.serial, d.status]));
  for (const d of devices) {
    const was = before.get(d.serial);
    if (was === 'online' && d.status !== 'online') {
      announcedLost.add(d.serial);
      toast(`${d.display_name || d.serial} ${statusWithReason(d)}`, 'warn');
    } else if (d.status === 'online' && announcedLost.delete(d.serial)) {
      toast(`${d.display_name || d.serial} di nuovo online`, 'success');
    }
  }
}

let firstList = true;
function onDevices(msg) {
  if (!Array.isArray(msg?.data)) return;
  announce(firstList ? null : state.devices, msg.data);
  firstList = false;
  state.devices = pageDevices(pendingEdits.overlay(msg.data));
  if (typeof msg.broadcast === 'boolean') state.broadcast = msg.broadcast;
  if ('focused' in msg) state.focused = msg.focused || null;
  render();
}

function render() {
  const focused = keyTarget() ?? state.localFocus;
  grid.update(state.devices, { focused, broadcast: state.broadcast, filter: toolbar.filter(), sort: toolbar.sort() });
  if (phoneView.serial && !grid.tiles.has(phoneView.serial)) phoneView.close();
  phoneView.refresh();
  logs.setPhones(state.devices);
  toolbar.render(state.devices, { broadcast: state.broadcast, keys: keyTarget(), leader: state.localFocus, fullscreen: Boolean(phoneView.serial) });
  refreshTargets();
}

// Whether the focused element takes this key itself: a text field every
// key, a switch or box its Space and Enter, a slider its arrows.
function fieldOwnsKey(target, ev) {
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement || target.isContentEditable) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  if (target.type === 'checkbox' || target.type === 'radio') return ev.key === ' ' || ev.key === 'Enter';
  if (target.type === 'range') return /^(Arrow|Page|Home|End)/.test(ev.key);
  return true;
}

function onKey(ev) {
  const target = ev.target;
  if (fieldOwnsKey(target, ev)) return;
  // Enter and Space on a focused button or link press it; they are not the phone's.
  if ((ev.key === 'Enter' || ev.key === ' ') && target.closest?.('button, a[href], [role="button"], [role="tab"]')) return;
  // Tab walks the page and Esc closes what is open, wherever the pointer is.
  if (ev.key === 'Tab' || ev.key === 'Escape') return;
  // Keys reach a phone only while the pointer is on its screen or it is full screen.
  const serial = keyTarget();
  if (!serial) return;
  const act = keyAction(ev);
  if (!act) return;
  ev.preventDefault();
  // The service sends keys to this dashboard's focus: make it the key target.
  if (state.localFocus !== serial || state.focused !== serial) {
    state.localFocus = serial;
    command({ action: 'focus', serial });
  }
  if (act.keycode !== undefined) command({ action: 'keyevent', keycode: act.keycode, metastate: act.metastate ?? 0 });
  else if (act.text !== undefined) command({ action: 'text', text: act.text });
  else if (act.command === 'screen_off') rest(serial, 'screen-off');
  else if (act.command === 'rotate') command({ action: 'rotate', serial });
  else if (act.command === 'fullscreen') {
    const tile = grid.tiles.get(serial);
    if (tile) toggleFullscreen(tile);
  }
}


// Esc closes the top thing open: a "⋯" menu, else the dock. The full-screen
// view and the colleagues' panel close themselves first.
function onEscape(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented) return;
  if (ev.target.closest?.('.label-input, .tag-input')) return;
  const menu = bars.find((b) => b.open);
  if (menu) {
    menu.toggle(false);
    menu.more.focus({ preventScroll: true });
  } else if (grid.closeMenus()) {
    // a tile's menu was open
  } else if (!dock.close()) {
    return;
  }
  ev.preventDefault();
}

// What other dashboard modules may use of the page.
function exposeApi() {
  window.tessaro = {
    state,
    devices: () => state.devices,
    selectedSerials: () => state.devices.filter((d) => selection.has(d.serial)).map((d) => d.serial),
    // The phones of the group actions' target ("selezionati", "tutti", a PC) and its words.
    targetSerials,
    targetText,
    phoneName: (serial) => nameOf(serial),
    send: (cmd) => socket.send(cmd),
    onMessage(type, fn) {
      if (!pushListeners.has(type)) pushListeners.set(type, new Set());
      pushListeners.get(type).add(fn);
      return () => pushListeners.get(type).delete(fn);
    },
  };
}

function dispatchPush(msg) {
  for (const fn of pushListeners.get(msg.type) ?? []) {
    try {
      fn(msg);
    } catch (e) {
      console.error(e);
    }
  }
}

function main() {
  exposeApi();
  clientLog.watch();
  const decoders = new DecoderPool();
  setTargetSource({ devices: () => state.devices, selected: () => new Set(selection.list()) });
  grid = new TileGrid(document.getElementById('grid'), decoders, {
    command, focus, hover, rest, screenshot, select, label: editLabel, labelColor: setLabelColor,
    fullscreen: toggleFullscreen, restartStream, reorder, tags: setTags, mark,
    reportError: (serial, text) => clientLog.report('error', text, serial),
  });
  phoneView = new PhoneView(document.getElementById('phone-view'), {
    command, rest, screenshot, focus: (serial) => focus(serial), name: nameOf,
  });
  logs = new LogPanel(document.getElementById('logs'));
  // The setting is the default for a browser that has not chosen its own columns.
  const settings = new SettingsPanel(document.getElementById('settings'), {
    onSaved: (saved) => {
      if (viewPref('columns') === null && saved?.grid_columns) toolbar.setColumns(saved.grid_columns);
    },
  });
  mountUpdatePanel();
  mountBulkPanel();
  mountAutoClickControls();
  mountScriptsPanel();
  mountBalancesPanel();
  mountPcHosts();
  const macros = new MacroPanel(document.getElementById('macros'), (cmd) => socket.send(cmd));
  toolbar = new Toolbar({
    grid,
    command,
    onFilter: render,
    onBroadcast: (on) => {
      state.broadcast = on;
      command({ action: 'broadcast', enabled: on });
      render();
    },
    // Each browser keeps its own column count.
    onColumns: (n) => setViewPref('columns', n),
    allStreams,
    resetMarks,
    devices: () => state.devices,
    select,
    focused: () => keyTarget(),
    lastFocus: () => state.localFocus,
    panels: { macros: () => macros.refresh(), settings: () => settings.load() },
  });
  socket = new ControlSocket({
    onDevices,
    onMessage: dispatchPush,
    onLog: (entry) => {
      logs.add(entry);
      if (entry?.serial) grid.tiles.get(entry.serial)?.streamLog(entry);
    },
    onLink: (link) => {
      if (link === 'ws') {
        linkWarned = false;
        sendSelection();
      }
      toolbar.setLink(link);
    },
  });
  document.addEventListener('keydown', onKey);
  document.addEventListener('keydown', onEscape);
  document.getElementById('group-target').append(new TargetPicker('Azioni su').el);
  dock = new Dock(document.querySelector('.layout'));
  bars.push(new OverflowBar(document.querySelector('.topbar'), { label: 'Altri comandi' }),
    new OverflowBar(document.getElementById('selection-bar'), { label: 'Altre azioni di gruppo' }));
  // A window of another size resizes the full-screen view.
  window.addEventListener('resize', () => phoneView.layout());
  // The hint follows the full-screen view: its phone has the keys.
  document.addEventListener('tessaro:fullscreen-open', () => queueMicrotask(render));
  document.addEventListener('tessaro:fullscreen-close', () => queueMicrotask(render));
  socket.start();
  // The history first; what "/ws" pushes meanwhile is merged in.
  logs.loadHistory();
  toolbar.setColumns(viewPref('columns') ?? 5);
  settings.load().then((saved) => {
    if (viewPref('columns') === null && saved?.grid_columns) toolbar.setColumns(saved.grid_columns);
  });
  // Shown only to the user at this PC: the service answers the links to no one else.
  const accessLink = new AccessLink(document.getElementById('access-link'));
  accessLink.init();
  // The native window opens on the service's PC: offered to its own user
  // when the service found the scrcpy program.
  get('/api/server-info').then((res) => setNativeViewerAvailable(res.ok && res.data?.native_viewer));
  get('/api/version').then((res) => {
    if (res.ok && res.data?.version) document.getElementById('version').textContent = `v${res.data.version}`;
  });
  // Tests and operators' consoles can look at the page's state.
  Object.assign(window.tessaro, { grid, accessLink, phoneView, dock });
}

main();
