// The Media Source path of the tiles: the fMP4 muxer checked box by box and
// by ffprobe, then its fragments and the tile player in Chromium, fed with
// frame items cut from real H.264 streams the way the service cuts them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, tempDir } from './support/service.mjs';
import { parseSps, accessUnitToSample, initSegment, mediaSegment, Fmp4Muxer, TIMESCALE } from '../../static/js/fmp4_muxer.js';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const FIXTURES = path.join(ROOT, 'tests/fixtures/h264');
const work = tempDir('tessaro-mse-');

// ---- streams and frame items ----

// A raw Annex-B stream from ffmpeg's test picture.
function ffmpegStream(name, size, extra) {
  const out = path.join(work, `${name}.h264`);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=10`, '-t', '1',
    '-c:v', 'libx264', ...extra, '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', out], { timeout: 60000 });
  return new Uint8Array(fs.readFileSync(out));
}

// Frame items as the service makes them: parameter sets, SEI and other
// units wait for the next slice; each slice closes an item whose flag says
// whether it is an IDR slice.
function frameItems(stream) {
  const starts = [];
  for (let i = 0; i + 2 < stream.length; i += 1) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      starts.push(i > 0 && stream[i - 1] === 0 ? i - 1 : i);
      i += 2;
    }
  }
  const items = [];
  let pending = [];
  starts.forEach((start, k) => {
    const nal = stream.subarray(start, k + 1 < starts.length ? starts[k + 1] : stream.length);
    pending.push(nal);
    const type = nal[nal[2] === 1 ? 3 : 4] & 0x1f;
    if (type === 1 || type === 5) {
      const item = new Uint8Array(1 + pending.reduce((n, p) => n + p.length, 0));
      item[0] = type === 5 ? 1 : 0;
      let at = 1;
      for (const p of pending) {
        item.set(p, at);
        at += p.length;
      }
      items.push(item);
      pending = [];
    }
  });
  return items;
}

// The whole fragmented file of a stream: init segment, then one fragment per
// item, the items arriving `gapMs` apart.
function fragmentedFile(items, gapMs = 100) {
  const first = accessUnitToSample(items[0].subarray(1));
  const muxer = new Fmp4Muxer(first.sps, first.pps);
  const parts = [muxer.init];
  items.forEach((item, i) => parts.push(muxer.fragment(accessUnitToSample(item.subarray(1)), i * gapMs)));
  return Buffer.concat(parts);
}

// Boxes of an ISO BMFF byte range: [{type, start, size, body}].
function boxes(bytes, from = 0, to = bytes.length) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out = [];
  for (let at = from; at < to;) {
    const size = view.getUint32(at);
    assert.ok(size >= 8 && at + size <= to, `box size ${size} at ${at} fits its parent`);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    out.push({ type, start: at, size, body: at + 8 });
    at += size;
  }
  return out;
}
const child = (bytes, parent, type, skip = 0) =>
  boxes(bytes, parent.body + skip, parent.start + parent.size).find((b) => b.type === type);

const fixture = (name) => new Uint8Array(fs.readFileSync(path.join(FIXTURES, name)));

// Streams of several shapes: profiles, crops, chroma formats, interlacing.
const STREAMS = [
  { name: 'baseline fixture', bytes: () => fixture('baseline_320x640.h264'), width: 320, height: 640, codec: 'avc1.42C016' },
  { name: 'high fixture, cropped', bytes: () => fixture('high_270x600.h264'), width: 270, height: 600, codec: 'avc1.640015' },
  { name: 'main, odd macroblock rows', bytes: () => ffmpegStream('main', '722x1602', ['-profile:v', 'main', '-pix_fmt', 'yuv420p']),
    width: 722, height: 1602, codec: /^avc1\.4D40/ },
  { name: 'high 4:4:4, odd size', bytes: () => ffmpegStream('h444', '251x333', ['-profile:v', 'high444', '-pix_fmt', 'yuv444p']),
    width: 251, height: 333, codec: /^avc1\.F400/ },
  { name: 'interlaced high', bytes: () => ffmpegStream('tff', '320x180', ['-profile:v', 'high', '-pix_fmt', 'yuv420p', '-flags', '+ildct+ilme', '-x264opts', 'tff=1']),
    width: 320, height: 180, codec: /^avc1\.6400/ },
];

test('the SPS gives the cropped picture size and the codec string', () => {
  for (const s of STREAMS) {
    const { sps } = accessUnitToSample(frameItems(s.bytes())[0].subarray(1));
    const info = parseSps(sps);
    assert.deepEqual([info.width, info.height], [s.width, s.height], s.name);
    if (s.codec instanceof RegExp) assert.match(info.codec, s.codec, s.name);
    else assert.equal(info.codec, s.codec, s.name);
  }
  // Emulation-prevention bytes (00 00 03) are not part of the fields: a
  // width whose code has 24 leading zero bits needs one.
  const wide = 2 ** 24 + 4;
  const sps = baselineSps(wide, 39);
  assert.ok(sps.some((b, i) => b === 3 && sps[i - 1] === 0 && sps[i - 2] === 0), 'the SPS holds 00 00 03');
  assert.deepEqual([parseSps(sps).width, parseSps(sps).height], [(wide + 1) * 16, 40 * 16]);
});

// A Baseline SPS with the given picture size in macroblocks minus one, with
// emulation prevention applied as an encoder does.
function baselineSps(widthMbsMinus1, heightMbsMinus1) {
  let bits = '';
  const u = (n, v) => (bits += v.toString(2).padStart(n, '0'));
  const ue = (v) => {
    const code = (v + 1).toString(2);
    bits += '0'.repeat(code.length - 1) + code;
  };
  u(8, 66); u(8, 0); u(8, 30); // profile, constraints, level
  ue(0); ue(0); ue(2); ue(1); u(1, 0); // id, frame_num bits, POC type 2, refs, no gaps
  ue(widthMbsMinus1); ue(heightMbsMinus1);
  u(1, 1); u(1, 1); u(1, 0); u(1, 0); // frame_mbs_only, direct_8x8, no crop, no VUI
  bits += '1';
  while (bits.length % 8) bits += '0';
  const rbsp = bits.match(/.{8}/g).map((b) => parseInt(b, 2));
  const out = [0x67];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return Uint8Array.from(out);
}

test('an access unit becomes a sample of length-prefixed NAL units without parameter sets or delimiters', () => {
  const aud = [0x09, 0xf0];
  const sps = [0x67, 0x42, 0xc0, 0x1f, 0xda];
  const pps = [0x68, 0xce, 0x3c, 0x80];
  const sei = [0x06, 0x05, 0x01, 0xaa, 0x80];
  const idr = [0x65, 0x88, 0x84, 0x21];
  // Mixed start codes, and an extra zero byte before one (it belongs to no unit).
  const unit = Uint8Array.from([0, 0, 0, 1, ...aud, 0, 0, 1, ...sps, 0, 0, 0, 0, 1, ...pps, 0, 0, 1, ...sei, 0, 0, 0, 1, ...idr]);
  const got = accessUnitToSample(unit);
  assert.deepEqual([...got.sps], sps);
  assert.deepEqual([...got.pps], pps);
  assert.equal(got.key, true);
  assert.deepEqual([...got.sample], [0, 0, 0, sei.length, ...sei, 0, 0, 0, idr.length, ...idr]);

  const delta = accessUnitToSample(Uint8Array.from([0, 0, 1, 0x41, 0x9a, 0x02, 0, 0, 1, 0x01, 0x9e]));
  assert.equal(delta.key, false);
  assert.equal(delta.sps, null);
  assert.deepEqual([...delta.sample], [0, 0, 0, 3, 0x41, 0x9a, 0x02, 0, 0, 0, 2, 0x01, 0x9e], 'a second slice stays');
});

test('the init segment carries the parameter sets and the fragments point at their samples', () => {
  const items = frameItems(fixture('high_270x600.h264'));
  const first = accessUnitToSample(items[0].subarray(1));
  const { bytes: init } = initSegment(first.sps, first.pps);
  const top = boxes(init);
  assert.deepEqual(top.map((b) => b.type), ['ftyp', 'moov']);
  const moov = top[1];
  assert.ok(child(init, moov, 'mvex'), 'mvex makes the file fragmented');
  const trak = child(init, moov, 'trak');
  const stbl = child(init, child(init, child(init, trak, 'mdia'), 'minf'), 'stbl');
  const avc1 = child(init, child(init, stbl, 'stsd'), 'avc1', 8);
  const view = new DataView(init.buffer);
  assert.deepEqual([view.getUint16(avc1.body + 24), view.getUint16(avc1.body + 26)], [270, 600]);
  const avcC = child(init, avc1, 'avcC', 78);
  const a = init.subarray(avcC.body, avcC.start + avcC.size);
  assert.deepEqual([a[0], a[1], a[4] & 3, a[5] & 0x1f], [1, 100, 3, 1], 'version, profile, 4-byte lengths, one SPS');
  const spsLength = (a[6] << 8) | a[7];
  assert.deepEqual([...a.subarray(8, 8 + spsLength)], [...first.sps]);
  assert.deepEqual([...a.subarray(11 + spsLength, 11 + spsLength + first.pps.length)], [...first.pps]);

  // Fragments: the data offset lands on the sample, sync flags follow the
  // IDR slice, decode times run on without gaps, durations follow arrival.
  const muxer = new Fmp4Muxer(first.sps, first.pps);
  const arrivals = [1000, 1040, 1040, 3000, 3100];
  let expectedTime = 0;
  items.forEach((item, i) => {
    const sample = accessUnitToSample(item.subarray(1));
    const frag = muxer.fragment(sample, arrivals[i]);
    const [moof, mdat] = boxes(frag);
    assert.deepEqual([moof.type, mdat.type], ['moof', 'mdat']);
    const fv = new DataView(frag.buffer);
    assert.equal(fv.getUint32(child(frag, moof, 'mfhd').body + 4), i + 1, 'sequence numbers count from 1');
    const traf = child(frag, moof, 'traf');
    const tfdt = child(frag, traf, 'tfdt');
    assert.equal(fv.getUint32(tfdt.body + 4) * 2 ** 32 + fv.getUint32(tfdt.body + 8), expectedTime);
    const trun = child(frag, traf, 'trun').body;
    const [count, offset, duration, size, flags] = [4, 8, 12, 16, 20].map((o) => fv.getUint32(trun + o));
    assert.equal(count, 1);
    assert.deepEqual([...frag.subarray(offset, offset + size)], [...sample.sample], 'data offset and size frame the sample');
    assert.equal(offset + size, frag.length);
    assert.equal(flags === 0x02000000, i === 0, 'only the IDR access unit is a sync sample');
    // 33 ms for the first; gaps of 40 ms, 0 ms (5 ms at least), 1960 ms
    // (100 ms at most) and 100 ms.
    assert.equal(duration, [33, 40, 5, 100, 100][i] * (TIMESCALE / 1000), `duration of sample ${i}`);
    expectedTime += duration;
  });
  const bare = mediaSegment({ sequence: 7, decodeTime: 2 ** 33 + 5, duration: 1, sample: Uint8Array.of(1), key: true });
  const bv = new DataView(bare.buffer);
  const tfdt = child(bare, child(bare, boxes(bare)[0], 'traf'), 'tfdt');
  assert.deepEqual([bv.getUint32(tfdt.body + 4), bv.getUint32(tfdt.body + 8)], [2, 5], '64-bit decode time');
});

test('ffprobe decodes the fragmented file of every stream without an error', () => {
  for (const s of STREAMS) {
    const items = frameItems(s.bytes());
    const file = path.join(work, `${s.name.replace(/\W+/g, '_')}.mp4`);
    fs.writeFileSync(file, fragmentedFile(items));
    const probe = spawnSync('ffprobe', ['-v', 'error', '-show_frames', '-show_streams', '-of', 'json', file], { encoding: 'utf8', timeout: 60000 });
    assert.equal(probe.status, 0, `${s.name}: ${probe.stderr}`);
    assert.equal(probe.stderr, '', s.name);
    const out = JSON.parse(probe.stdout);
    assert.deepEqual([out.streams[0].width, out.streams[0].height], [s.width, s.height], s.name);
    // An interlaced picture may come as two field slices, each its own item.
    const pictures = out.frames.length;
    assert.ok(pictures > 0 && pictures <= items.length, `${s.name}: ${pictures} pictures from ${items.length} items`);
    assert.equal(out.frames[0].key_frame, 1, s.name);
  }
});

// ---- in Chromium ----

let server;
let browser;
let page;
const pageErrors = [];
const refused = [];

before(async () => {
  server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><meta charset="utf-8"><link rel="icon" href="data:,"><canvas id="tile"></canvas>');
      return;
    }
    const file = path.join(ROOT, 'static', url.pathname.replace(/^\/static\//, ''));
    if (!url.pathname.startsWith('/static/') || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('response', (r) => {
    if (r.status() >= 400) refused.push(`${r.status()} ${r.url()}`);
  });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
});

after(async () => {
  await browser?.close();
  server?.close();
  fs.rmSync(work, { recursive: true, force: true });
  assert.deepEqual(refused, []);
  assert.deepEqual(pageErrors, []);
});

// Hands frame items to the page as window.streams[name].
async function loadItems(name, items) {
  await page.evaluate(([n, list]) => {
    window.streams ??= {};
    window.streams[n] = list.map((a) => Uint8Array.from(a));
  }, [name, items.map((i) => [...i])]);
}

test('the fragments of a real stream play in a MediaSource', async () => {
  await loadItems('baseline', frameItems(fixture('baseline_320x640.h264')));
  const got = await page.evaluate(async () => {
    const m = await import('/static/js/fmp4_muxer.js');
    const items = window.streams.baseline;
    const first = m.accessUnitToSample(items[0].subarray(1));
    const muxer = new m.Fmp4Muxer(first.sps, first.pps);
    const media = new MediaSource();
    const video = document.createElement('video');
    video.muted = true;
    video.src = URL.createObjectURL(media);
    await new Promise((r) => media.addEventListener('sourceopen', r, { once: true }));
    const buffer = media.addSourceBuffer(`video/mp4; codecs="${muxer.info.codec}"`);
    const append = (bytes) => new Promise((resolve, reject) => {
      buffer.addEventListener('updateend', resolve, { once: true });
      buffer.addEventListener('error', reject, { once: true });
      buffer.appendBuffer(bytes);
    });
    await append(muxer.init);
    // Three rounds of the one-second stream, 100 ms apart.
    for (let round = 0; round < 3; round += 1) {
      for (const [i, item] of items.entries()) await append(muxer.fragment(m.accessUnitToSample(item.subarray(1)), (round * 5 + i) * 100));
    }
    await video.play();
    const deadline = performance.now() + 10000;
    while (video.currentTime < 1 && performance.now() < deadline && !video.error) await new Promise((r) => setTimeout(r, 50));
    return { time: video.currentTime, frames: video.getVideoPlaybackQuality().totalVideoFrames,
      size: [video.videoWidth, video.videoHeight], error: video.error?.message ?? null, buffered: buffer.buffered.end(0) };
  });
  assert.equal(got.error, null);
  assert.ok(got.time >= 1, `playback advanced to ${got.time} s`);
  assert.ok(got.frames > 5, `${got.frames} frames decoded`);
  assert.deepEqual(got.size, [320, 640]);
  // 33 ms for the first sample, then the 100 ms gaps.
  assert.ok(Math.abs(got.buffered - 1.433) < 0.01, `buffered to ${got.buffered}`);
});

test('the tile player draws pictures, follows a new SPS and starts again at a keyframe after a reset or a failure', async () => {
  await loadItems('baseline', frameItems(fixture('baseline_320x640.h264')));
  await loadItems('high', frameItems(fixture('high_270x600.h264')));
  const got = await page.evaluate(async () => {
    const { MsePlayer } = await import('/static/js/mse_player.js');
    const canvas = document.getElementById('tile');
    const events = [];
    const player = new MsePlayer(canvas, (ev) => events.push(ev));
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
    const feed = async (items, gap = 100) => {
      for (const item of items) {
        player.chunk(item.slice().buffer);
        await sleep(gap);
      }
    };
    const waitEvent = async (type, from) => {
      const deadline = performance.now() + 5000;
      while (!events.slice(from).some((e) => e.type === type) && performance.now() < deadline) await sleep(20);
      return events.slice(from).some((e) => e.type === type);
    };
    const blank = () => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const colours = new Set();
      for (let i = 0; i < data.length && colours.size < 50; i += 4) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return colours.size < 16;
    };
    const out = {};
    const { baseline, high } = window.streams;

    // Delta frames before the first keyframe are not decodable: nothing starts.
    await feed(baseline.slice(1, 3));
    out.beforeKey = { events: events.length, pipe: player.pipe !== null };

    await feed([...baseline, ...baseline]);
    out.first = { picture: await waitEvent('picture', 0), size: events.find((e) => e.type === 'size'), blank: blank() };
    const video = player.pipe.video;
    out.first.time = video.currentTime;
    out.first.frames = video.getVideoPlaybackQuality().totalVideoFrames;

    // Another size (a rotation): a new decoder, a new canvas size.
    let mark = events.length;
    await feed(high);
    out.rotated = { picture: await waitEvent('size', mark), size: events.slice(mark).find((e) => e.type === 'size'), newVideo: player.pipe?.video !== video, blank: blank() };

    // A new connection: its delta frames wait for its first keyframe.
    player.reset();
    mark = events.length;
    await feed(high.slice(1));
    out.afterReset = { events: events.length - mark, pipe: player.pipe !== null };
    await feed(high);
    out.afterReset.picture = await waitEvent('picture', mark);

    // A failed decoder is reported and the next keyframe brings a new one.
    mark = events.length;
    player.pipe.video.dispatchEvent(new Event('error'));
    await feed(high.slice(1, 3));
    out.failed = { error: events.slice(mark).find((e) => e.type === 'error')?.message ?? null, pipe: player.pipe !== null };
    mark = events.length;
    await feed(high);
    await sleep(500);
    out.failed.recovered = player.pipe !== null && player.pipe.video.getVideoPlaybackQuality().totalVideoFrames > 0;

    // A backlog (items that arrived while the page was busy): playback jumps
    // to the newest picture and the old part of the buffer is removed.
    const realNow = performance.now.bind(performance);
    let fake = realNow();
    performance.now = () => fake;
    try {
      for (let round = 0; round < 20; round += 1) {
        for (const item of high) {
          fake += 100;
          player.chunk(item.slice().buffer);
        }
        await sleep(30);
      }
    } finally {
      performance.now = realNow;
    }
    await sleep(1500);
    const pipe = player.pipe;
    const ranges = pipe.buffer.buffered;
    out.backlog = { time: pipe.video.currentTime, end: ranges.end(ranges.length - 1), start: ranges.start(0) };
    player.detach();
    out.detached = player.pipe === null;
    return out;
  });

  assert.deepEqual(got.beforeKey, { events: 0, pipe: false });
  assert.ok(got.first.picture, 'a picture was drawn');
  assert.deepEqual([got.first.size.width, got.first.size.height], [320, 640]);
  assert.equal(got.first.blank, false, 'the canvas shows the picture');
  assert.ok(got.first.time > 0.3 && got.first.frames > 3, `playback ran: ${JSON.stringify(got.first)}`);
  assert.ok(got.rotated.picture && got.rotated.newVideo, JSON.stringify(got.rotated));
  assert.deepEqual([got.rotated.size.width, got.rotated.size.height], [270, 600]);
  assert.deepEqual({ events: got.afterReset.events, pipe: got.afterReset.pipe }, { events: 0, pipe: false });
  assert.ok(got.afterReset.picture, 'the first keyframe after a reset brings a picture');
  assert.ok(got.failed.error, 'the failure was reported');
  assert.equal(got.failed.pipe, false, 'delta frames after a failure wait for a keyframe');
  assert.ok(got.failed.recovered, 'a new decoder after the next keyframe');
  const { time, end, start } = got.backlog;
  assert.ok(end > 9, `10 s of video appended (${end})`);
  assert.ok(end - time < 0.35, `playback at the newest picture: ${time} of ${end}`);
  assert.ok(start >= time - 6.5, `old video removed: buffered from ${start}`);
  assert.ok(got.detached);
});
