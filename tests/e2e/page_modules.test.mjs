// The dashboard's pure modules, loaded straight from static/: picture
// coordinates, key and wheel mapping, the codec string, the grid order,
// the tile's reasons for having no video, the silence limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { framePoint, keyAction, wheelScroll, buttonKeycode } from '../../static/js/input_mapping.js';
import { codecFromAccessUnit, nalUnits } from '../../static/js/h264.js';
import { gridOrder } from '../../static/js/tile_grid.js';
import { streamReason } from '../../static/js/format.js';
import { SilenceWatch } from '../../static/js/silence_watch.js';

test('client points map to picture pixels, letterbox and unknown sizes excluded', () => {
  // A 100 × 200 box showing a 540 × 1200 picture: scale 1/6 (height bound),
  // 90 px wide, 5 px letterbox each side.
  const rect = { left: 10, top: 20, width: 100, height: 200 };
  const cases = [
    { at: [15, 20], want: { x: 0, y: 0, w: 540, h: 1200 } },
    { at: [60, 120], want: { x: 270, y: 600, w: 540, h: 1200 } },
    { at: [104.9, 219.9], want: { x: 539, y: 1199, w: 540, h: 1200 } },
    { at: [12, 120], want: null },                 // left letterbox
    { at: [12, 120], clamp: true, want: { x: 0, y: 600, w: 540, h: 1200 } },
    { at: [200, 400], clamp: true, want: { x: 539, y: 1199, w: 540, h: 1200 } },
  ];
  for (const c of cases) {
    assert.deepEqual(framePoint(c.at[0], c.at[1], rect, 540, 1200, { clamp: c.clamp }), c.want, JSON.stringify(c));
  }
  assert.equal(framePoint(50, 50, rect, 0, 0), null, 'no picture yet');
});

test('keys become Android key codes, printable characters text, Alt shortcuts commands', () => {
  const key = (k, extra = {}) => keyAction({ key: k, code: '', altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...extra });
  const cases = [
    [key('Backspace'), { keycode: 67, metastate: 0 }],
    [key('Delete'), { keycode: 112, metastate: 0 }],
    [key('Enter'), { keycode: 66, metastate: 0 }],
    [key('ArrowUp'), { keycode: 19, metastate: 0 }],
    [key('ArrowDown'), { keycode: 20, metastate: 0 }],
    [key('ArrowLeft'), { keycode: 21, metastate: 0 }],
    [key('ArrowRight'), { keycode: 22, metastate: 0 }],
    [key('Tab', { shiftKey: true }), { keycode: 61, metastate: 1 }],
    [key('Escape'), { keycode: 111, metastate: 0 }],
    [key('a'), { text: 'a' }],
    [key('A', { shiftKey: true }), { text: 'A' }],
    [key('è'), { text: 'è' }],
    [key(' '), { text: ' ' }],
    [key('h', { altKey: true, code: 'KeyH' }), { keycode: 3 }],
    [key('b', { altKey: true, code: 'KeyB' }), { keycode: 4 }],
    [key('s', { altKey: true, code: 'KeyS' }), { keycode: 187 }],
    [key('π', { altKey: true, code: 'KeyP' }), { keycode: 26 }],  // a layout's Alt+p character
    [key('ArrowUp', { altKey: true }), { keycode: 24 }],
    [key('ArrowDown', { altKey: true }), { keycode: 25 }],
    [key('o', { altKey: true, code: 'KeyO' }), { command: 'screen_off' }],
    [key('r', { altKey: true, code: 'KeyR' }), { command: 'rotate' }],
    [key('c', { ctrlKey: true }), null],           // the browser's own shortcuts stay the browser's
    [key('Shift'), null],
    [key('F5'), null],
  ];
  for (const [got, want] of cases) assert.deepEqual(got, want);
  assert.equal(buttonKeycode(2), 4, 'right button is BACK');
  assert.equal(buttonKeycode(1), 3, 'middle button is HOME');
  assert.equal(buttonKeycode(0), null);
});

test('a wheel turn down scrolls the phone down, one notch at most per event', () => {
  assert.deepEqual(wheelScroll(0, 100), { hscroll: 0, vscroll: -1 });
  assert.deepEqual(wheelScroll(0, -50), { hscroll: 0, vscroll: 0.5 });
  assert.deepEqual(wheelScroll(300, 0), { hscroll: 1, vscroll: 0 });
});

test('the codec string comes from the SPS of the access unit, whatever its start codes', () => {
  const sps = [0x67, 0x42, 0xc0, 0x1f, 0xda, 0x01];
  const pps = [0x68, 0xce, 0x3c, 0x80];
  const idr = [0x65, 0x88, 0x84, 0x00];
  const au = new Uint8Array([0, 0, 0, 1, ...sps, 0, 0, 1, ...pps, 0, 0, 0, 1, ...idr]);
  assert.equal(codecFromAccessUnit(au), 'avc1.42C01F');
  assert.deepEqual([...nalUnits(au)].map(([s, e]) => au[s] & 0x1f), [7, 8, 5]);
  assert.deepEqual([...nalUnits(au)].map(([s, e]) => e - s), [sps.length, pps.length, idr.length]);
  assert.equal(codecFromAccessUnit(new Uint8Array([0, 0, 1, ...idr])), null, 'a delta frame has no SPS');
  const high = new Uint8Array([0, 0, 1, 0x27, 0x64, 0x00, 0x28, 0xac]);
  assert.equal(codecFromAccessUnit(high), 'avc1.640028');
});

test('the grid shows manually ordered phones first, the rest in list order', () => {
  const devices = [
    { serial: 'a', order: 0 }, { serial: 'b', order: 2 }, { serial: 'c', order: 0 }, { serial: 'd', order: 1 },
  ];
  assert.deepEqual(gridOrder(devices).map((d) => d.serial), ['d', 'b', 'a', 'c']);
});

test('the service\'s stream log lines become a tile\'s reason; other lines none', () => {
  const cases = [
    ['scrcpy-server non trovato, stream impossibile', { fatal: true, text: 'file scrcpy-server mancante sul PC' }],
    ['Troppi tentativi falliti, interrompo stream', { fatal: true, text: 'troppi tentativi falliti: il servizio riprova più tardi' }],
    ['Errore avvio stream: porta occupata', { fatal: true, text: 'avvio non riuscito: porta occupata' }],
    ['Errore riavvio stream: boom', { fatal: true, text: 'riavvio non riuscito: boom' }],
    ['Riavvio stream fallito', { fatal: true, text: 'riavvio non riuscito' }],
    ['Errore stream: Connection refused', { fatal: false, text: 'ultimo errore: Connection refused' }],
    ['Encoder hw fallito per R58M, prossimo tentativo con software', { fatal: false, text: 'encoder hardware fallito: riprovo con quello software' }],
    ['Stream video in stallo (server morto): riavvio automatico', { fatal: false, text: 'video fermo: riavvio in corso' }],
    ['Stream attivo', null],
    ['Connesso al video socket TCP', null],
    ['', null],
    [undefined, null],
  ];
  for (const [message, want] of cases) assert.deepEqual(streamReason(message), want, String(message));
});

test('the silence limit fires once after real silence, never while messages come', async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  let fired = 0;
  const watch = new SilenceWatch(300, () => { fired += 1; });
  watch.start();
  for (let i = 0; i < 12; i += 1) {
    await sleep(50);
    watch.touch();
  }
  assert.equal(fired, 0, 'messages every 50 ms keep it quiet past its limit');
  await sleep(700);
  assert.equal(fired, 1, 'fires once, and stays quiet until started again');
  watch.start();
  watch.stop();
  await sleep(400);
  assert.equal(fired, 1, 'a stopped watch never fires');
});
