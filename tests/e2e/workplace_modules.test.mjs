// The workplace's pure modules, loaded straight from static/: card sorting
// and filtering, tags typed on a card, the battery text, the settings body,
// the full-screen quality fields, the log history merge and export, and the
// rate limit of the page's own failure reports, and the card edits held over
// devices pushes that do not show them yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sortDevices, deviceFilter, parseTags, allTags } from '../../static/js/device_filters.js';
import { batteryInfo } from '../../static/js/battery.js';
import { settingsBody } from '../../static/js/settings_panel.js';
import { qualityValue } from '../../static/js/phone_view.js';
import { mergeHistory, jsonLines, entryMatches } from '../../static/js/log_panel.js';
import { ClientLog } from '../../static/js/client_log.js';
import { PendingEdits, HOLD_MS } from '../../static/js/pending_edits.js';
import { phoneName } from '../../static/js/names.js';
import { targetOptions, targetSerialsOf } from '../../static/js/targets.js';
import { changedValues } from '../../static/js/settings_panel.js';
import { runBody } from '../../static/js/scripts_panel.js';
import { maxDockWidth } from '../../static/js/dock.js';

const farm = [
  { serial: 's1', display_name: 'Telefono 10', model: 'Pixel 7', status: 'online', order: 2, tags: ['scaffale A'] },
  { serial: 's2', display_name: 'telefono 9', model: 'Galaxy S21', status: 'offline', order: 1, tags: [] },
  { serial: 's3', display_name: 'Àlfa', model: 'Pixel 7', status: 'unauthorized', order: 0, tags: ['scaffale A', 'rotto'] },
  { serial: 's4', display_name: 'Zeta', model: 'Galaxy S21', status: 'online', order: 0 },
];

test('cards sort by manual order, label (numbers by value, accents and case ignored), model, status', () => {
  const cases = [
    ['manual', ['s2', 's1', 's3', 's4']],
    ['label', ['s3', 's2', 's1', 's4']],
    // Same model: the label decides.
    ['model', ['s2', 's4', 's3', 's1']],
    // Same status: the manual order decides.
    ['status', ['s1', 's4', 's3', 's2']],
    ['unknown sort', ['s2', 's1', 's3', 's4']],
  ];
  for (const [sort, want] of cases) assert.deepEqual(sortDevices(farm, sort).map((d) => d.serial), want, sort);
});

test('the card filter matches label, tag, model, serial and status text, combined with status and tag menus', () => {
  const cases = [
    [{}, null],
    [{ text: '  ' }, null],
    [{ text: 'pixel' }, ['s1', 's3']],
    [{ text: 'SCAFFALE' }, ['s1', 's3']],
    [{ text: 's4' }, ['s4']],
    [{ text: 'non autorizzato' }, ['s3']],
    [{ status: 'online' }, ['s1', 's4']],
    [{ tag: 'scaffale A' }, ['s1', 's3']],
    [{ tag: 'scaffale A', status: 'online' }, ['s1']],
    [{ tag: 'scaffale', text: '' }, []],
  ];
  for (const [opts, want] of cases) {
    const filter = deviceFilter(opts);
    assert.deepEqual(filter && farm.filter(filter).map((d) => d.serial), want, JSON.stringify(opts));
  }
  assert.deepEqual(allTags(farm), ['rotto', 'scaffale A']);
});

test('tags typed on a card: commas or semicolons, trimmed, no empties, no repeats', () => {
  const cases = [
    ['a, b c;d,a', ['a', 'b c', 'd']],
    [' , ;; ', []],
    ['', []],
    ['Scaffale 1', ['Scaffale 1']],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseTags(text), want, text);
});

test('the battery text follows the record: level, temperature, unknown and stale readings', () => {
  const cases = [
    [{ battery_level: 85, battery_temperature: 31.5, battery_stale: false }, { text: '85% · 31,5 °C', level: 'ok', hot: false, stale: false }],
    [{ battery_level: 12, battery_temperature: 46, battery_stale: false }, { text: '12% · 46,0 °C', level: 'low', hot: true, stale: false }],
    [{ battery_level: 40, battery_temperature: null, battery_stale: true }, { text: '40%', level: 'mid', hot: false, stale: true }],
    [{ battery_level: -1, battery_temperature: null }, { text: '—', level: 'unknown', hot: false, stale: true }],
    [{}, { text: '—', level: 'unknown', hot: false, stale: true }],
  ];
  for (const [record, want] of cases) {
    const { text, level, hot, stale } = batteryInfo(record);
    assert.deepEqual({ text, level, hot, stale }, want, JSON.stringify(record));
  }
});

test('the settings form becomes the body the service takes: ranges clamped, stream keys nested, empty fields left out', () => {
  const body = settingsBody({
    poll_interval_s: '0', max_concurrent_installs: '6', grid_columns: '50', start_with_windows: true,
    start_minimized: false, 'stream.max_size': '5000', 'stream.max_fps': '7.6', 'stream.bit_rate': '', 'stream.video_codec': 'h265',
    'stream.software_encoder': 1,
  });
  assert.deepEqual(body, {
    poll_interval_s: 1, max_concurrent_installs: 6, grid_columns: 20, start_with_windows: true, start_minimized: false,
    stream: { max_size: 1920, max_fps: 8, video_codec: 'h265', software_encoder: true },
  });
  // Key order is the service's walk order: earlier keys apply first.
  assert.deepEqual(Object.keys(body), ['poll_interval_s', 'max_concurrent_installs', 'grid_columns', 'start_with_windows', 'start_minimized', 'stream']);
});

test('full-screen quality fields: whole numbers inside the settings ranges, empty or bad ones none', () => {
  const cases = [
    ['max_size', '720', 720], ['max_size', '100', 240], ['max_size', '9999', 1920], ['max_fps', '0', 1],
    ['max_fps', '14.6', 15], ['bit_rate', '1e9', 20000000], ['bit_rate', '', null], ['max_fps', 'abc', null],
  ];
  for (const [name, text, want] of cases) assert.equal(qualityValue(name, text), want, `${name}=${text}`);
});

test('log history merges with the live entries that arrived meanwhile, once each; the filter and the JSON Lines export', () => {
  const e = (ts, message, serial = null, level = 'info') => ({ ts, level, serial, message });
  const history = [e(1, 'avvio'), e(2, 'Stream attivo', 's1', 'success')];
  const live = [e(2, 'Stream attivo', 's1', 'success'), e(3, 'nuova', 's2', 'warn')];
  const merged = mergeHistory(history, live);
  assert.deepEqual(merged.map((x) => x.message), ['avvio', 'Stream attivo', 'nuova']);

  const cases = [
    [{ level: '', phone: '', text: '' }, ['avvio', 'Stream attivo', 'nuova']],
    [{ level: 'warn', phone: '', text: '' }, ['nuova']],
    [{ level: '', phone: 's1', text: '' }, ['Stream attivo']],
    [{ level: '', phone: '', text: 'stream' }, ['Stream attivo']],
    [{ level: '', phone: '', text: 's2' }, ['nuova']],
  ];
  for (const [filter, want] of cases) assert.deepEqual(merged.filter((x) => entryMatches(x, filter)).map((x) => x.message), want, JSON.stringify(filter));

  const lines = jsonLines(merged).split('\n');
  assert.equal(lines.pop(), '', 'every line ends with a newline');
  assert.deepEqual(lines.map((l) => JSON.parse(l)), merged);
  assert.equal(jsonLines([]), '');
});

test('page failures reach the service log at most once a minute per text and a few a minute in all', () => {
  let now = 0;
  const sent = [];
  const log = new ClientLog({ now: () => now, send: (body) => sent.push(body) });
  assert.equal(log.report('error', 'boom', 's1'), true);
  assert.equal(log.report('error', 'boom', 's1'), false, 'same text again at once');
  assert.equal(log.report('error', 'boom', 's2'), true, 'another phone is another line');
  assert.equal(log.report('error', '   '), false, 'blank lines are not sent');
  for (let i = 0; i < 10; i += 1) log.report('error', `errore ${i}`);
  // A burst of five in all; the rest waits for the bucket to refill.
  assert.equal(sent.length, 5);
  now += 12000;
  assert.equal(log.report('warn', 'dopo'), true);
  assert.match(sent.at(-1).message, /^dopo \(\d+ righe precedenti non inviate\)$/);
  now += 60000;
  assert.equal(log.report('error', 'boom', 's1'), true, 'the same text after a minute');
  assert.deepEqual(sent[0], { level: 'error', message: 'boom', serial: 's1' });
  assert.ok(log.report('error', 'x'.repeat(2000)));
  assert.equal(sent.at(-1).message.length, 500);
});

test('a card edit survives pushes built before the service applied it, until one shows it or the hold ends', () => {
  let now = 1000;
  const edits = new PendingEdits(() => now);
  const pushed = (fields = {}) => [{ serial: 's1', label: '', played: false, tags: [], ...fields }, { serial: 's2', label: 'B' }];
  const mine = pushed()[0];
  edits.apply(mine, { label: 'Banco 1', played: true, tags: ['prova'] });
  assert.deepEqual([mine.label, mine.played, mine.tags], ['Banco 1', true, ['prova']], 'shown at once');

  // A stale push: every edit is put back, the other phone is left alone.
  let list = edits.overlay(pushed());
  assert.deepEqual([list[0].label, list[0].played, list[0].tags, list[1].label], ['Banco 1', true, ['prova'], 'B']);
  // A push that shows the label lets it go: a later change of the service's stands.
  edits.overlay(pushed({ label: 'Banco 1' }));
  list = edits.overlay(pushed({ label: 'altro' }));
  assert.equal(list[0].label, 'altro');
  assert.equal(list[0].played, true, 'the mark is still on its way');
  // Past the hold the service's value stands: it refused the edit.
  now += HOLD_MS;
  list = edits.overlay(pushed());
  assert.deepEqual([list[0].played, list[0].tags], [false, []]);
  assert.equal(edits.edits.size, 0);
});

test('a phone is named by label, else model, with the serial\'s end when two names are equal', () => {
  const phones = [
    { serial: 'R58N1234ABCD', label: 'Banco 1', model: 'SM-A105F' },
    { serial: 'emulator-5554', label: '', model: 'Pixel 7' },
    { serial: 'emulator-5556', label: ' ', model: 'Pixel 7' },
    { serial: 'XYZ', label: 'Pixel 7', model: 'Pixel 8' },
    { serial: 'only-serial' },
  ];
  const cases = [
    [0, 'Banco 1'],
    [1, 'Pixel 7 · 5554'],
    [2, 'Pixel 7 · 5556'],
    [3, 'Pixel 7 · XYZ'],
    [4, 'only-serial'],
  ];
  for (const [i, want] of cases) assert.equal(phoneName(phones[i], phones), want, phones[i].serial);
});

test('group targets: the page\'s selection, every online phone, and one PC\'s phones when there are several', () => {
  const phones = [
    { serial: 'a', status: 'online', host: '' },
    { serial: 'b', status: 'online', host: 'pc-sala' },
    { serial: 'c', status: 'offline', host: 'pc-sala' },
    { serial: 'd', status: 'online' },
  ];
  const selected = new Set(['b', 'c']);
  assert.deepEqual(targetOptions(phones, selected).map((o) => [o.value, o.text]), [
    ['selected', 'selezionati (1)'], ['all', 'tutti (3)'], ['host:', 'PC locale (2)'], ['host:pc-sala', 'PC pc-sala (1)'],
  ]);
  const cases = [['selected', ['b']], ['all', ['a', 'b', 'd']], ['host:', ['a', 'd']], ['host:pc-sala', ['b']]];
  for (const [value, want] of cases) assert.deepEqual(targetSerialsOf(value, phones, selected), want, value);
  // One PC only: no PC choices.
  assert.deepEqual(targetOptions(phones.map((p) => ({ ...p, host: '' })), selected).map((o) => o.value), ['selected', 'all']);
});

test('a script run names its phones; a clamped setting says what it became; the dock leaves two tiles', () => {
  assert.deepEqual(runBody('selected', '', { a: 1 }, ['x', 'y']), { target: 'selezionati', parametri: { a: 1 }, serials: ['x', 'y'] });
  assert.deepEqual(runBody('all', '', {}), { target: 'tutti', parametri: {} });
  assert.deepEqual(runBody('singolo', 'x', {}), { target: 'singolo', parametri: {}, serial: 'x' });
  assert.deepEqual(runBody('host:pc-sala', '', {}, ['b']), { target: 'selezionati', parametri: {}, serials: ['b'] });
  assert.deepEqual(changedValues({ grid_columns: '50', poll_interval_s: '0', 'stream.max_fps': '30' },
    { grid_columns: 20, poll_interval_s: 1, stream: { max_fps: 30 } }),
  ['intervallo di scansione: 1, il minimo', 'colonne: 20, il massimo']);
  for (const width of [1366, 1920, 3840]) assert.ok(width - maxDockWidth(width) >= 2 * 140 + 10, String(width));
});
