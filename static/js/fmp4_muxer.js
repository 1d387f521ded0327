// Fragmented MP4 for Media Source Extensions, made from the service's frame
// items: an init segment from the SPS and PPS, then one fragment per access
// unit. Browsers without WebCodecs (pages outside a secure context) still
// decode H.264 this way.
import { nalUnits } from './h264.js';

export const TIMESCALE = 90000;

const NAL_IDR = 5;
const NAL_SPS = 7;
const NAL_PPS = 8;
const NAL_AUD = 9;

// ---- the sequence parameter set ----

// Reads the bits of a NAL unit's payload, skipping emulation-prevention
// bytes (00 00 03).
class BitReader {
  constructor(bytes) {
    this.bytes = bytes;
    this.pos = 0; // byte
    this.bit = 0; // next bit inside the byte, 0 = most significant
    this.zeros = 0;
  }

  _advanceByte() {
    this.zeros = this.bytes[this.pos] === 0 ? this.zeros + 1 : 0;
    this.pos += 1;
    this.bit = 0;
    if (this.zeros >= 2 && this.bytes[this.pos] === 3) {
      this.pos += 1;
      this.zeros = 0;
    }
  }

  u1() {
    if (this.pos >= this.bytes.length) throw new Error('SPS troncato');
    const v = (this.bytes[this.pos] >> (7 - this.bit)) & 1;
    this.bit += 1;
    if (this.bit === 8) this._advanceByte();
    return v;
  }

  u(n) {
    let v = 0;
    for (let i = 0; i < n; i += 1) v = v * 2 + this.u1();
    return v;
  }

  ue() {
    let zeros = 0;
    while (this.u1() === 0) {
      zeros += 1;
      if (zeros > 31) throw new Error('SPS non valido');
    }
    return 2 ** zeros - 1 + this.u(zeros);
  }

  se() {
    const k = this.ue();
    return k % 2 ? (k + 1) / 2 : -k / 2;
  }
}

// Profiles whose SPS carries the chroma format, bit depths and scaling lists.
const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

function skipScalingList(r, size) {
  let last = 8;
  let next = 8;
  for (let j = 0; j < size; j += 1) {
    if (next !== 0) next = (last + r.se() + 256) % 256;
    last = next === 0 ? last : next;
  }
}

const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// The fields of an SPS payload (the NAL unit without its start code) that the
// container needs: the cropped picture size and the avcC profile fields.
export function parseSps(sps) {
  const r = new BitReader(sps);
  r.u(8); // NAL header
  const profile = r.u(8);
  const compat = r.u(8);
  const level = r.u(8);
  r.ue(); // seq_parameter_set_id
  let chromaFormat = 1;
  let separateColourPlanes = 0;
  let bitDepthLuma = 8;
  let bitDepthChroma = 8;
  if (HIGH_PROFILES.has(profile)) {
    chromaFormat = r.ue();
    if (chromaFormat === 3) separateColourPlanes = r.u1();
    bitDepthLuma = r.ue() + 8;
    bitDepthChroma = r.ue() + 8;
    r.u1(); // qpprime_y_zero_transform_bypass_flag
    if (r.u1()) {
      for (let i = 0; i < (chromaFormat !== 3 ? 8 : 12); i += 1) {
        if (r.u1()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue(); // log2_max_frame_num_minus4
  const pocType = r.ue();
  if (pocType === 0) {
    r.ue();
  } else if (pocType === 1) {
    r.u1();
    r.se();
    r.se();
    const cycle = r.ue();
    for (let i = 0; i < cycle; i += 1) r.se();
  }
  r.ue(); // max_num_ref_frames
  r.u1(); // gaps_in_frame_num_value_allowed_flag
  const widthMbs = r.ue() + 1;
  const heightMapUnits = r.ue() + 1;
  const frameMbsOnly = r.u1();
  if (!frameMbsOnly) r.u1();
  r.u1(); // direct_8x8_inference_flag
  let crop = [0, 0, 0, 0];
  if (r.u1()) crop = [r.ue(), r.ue(), r.ue(), r.ue()];
  // Crop offsets count in chroma samples (rows of two fields when interlaced).
  const chromaArrayType = separateColourPlanes ? 0 : chromaFormat;
  const subWidth = chromaArrayType === 1 || chromaArrayType === 2 ? 2 : 1;
  const subHeight = chromaArrayType === 1 ? 2 : 1;
  const cropX = chromaArrayType === 0 ? 1 : subWidth;
  const cropY = (chromaArrayType === 0 ? 1 : subHeight) * (2 - frameMbsOnly);
  return {
    profile,
    compat,
    level,
    chromaFormat,
    bitDepthLuma,
    bitDepthChroma,
    codedWidth: widthMbs * 16,
    codedHeight: (2 - frameMbsOnly) * heightMapUnits * 16,
    width: widthMbs * 16 - cropX * (crop[0] + crop[1]),
    height: (2 - frameMbsOnly) * heightMapUnits * 16 - cropY * (crop[2] + crop[3]),
    codec: `avc1.${hex2(profile)}${hex2(compat)}${hex2(level)}`,
  };
}

// ---- access units ----

// A NAL unit never ends in a zero byte; zeros there belong to the next start
// code (or are trailing padding of the byte stream).
function trimmedEnd(bytes, start, end) {
  while (end > start && bytes[end - 1] === 0) end -= 1;
  return end;
}

// One Annex-B access unit as an MP4 sample: NAL units with 4-byte lengths.
// Parameter sets go to the init segment and access unit delimiters are not
// allowed in samples, so both leave; SEI and the slices stay.
export function accessUnitToSample(unit) {
  const kept = [];
  let sps = null;
  let pps = null;
  let key = false;
  let size = 0;
  for (const [start, rawEnd] of nalUnits(unit)) {
    const end = trimmedEnd(unit, start, rawEnd);
    if (end <= start) continue;
    const type = unit[start] & 0x1f;
    if (type === NAL_SPS) {
      sps = unit.subarray(start, end);
    } else if (type === NAL_PPS) {
      pps = unit.subarray(start, end);
    } else if (type !== NAL_AUD) {
      if (type === NAL_IDR) key = true;
      kept.push([start, end]);
      size += 4 + end - start;
    }
  }
  const sample = new Uint8Array(size);
  const view = new DataView(sample.buffer);
  let at = 0;
  for (const [start, end] of kept) {
    view.setUint32(at, end - start);
    sample.set(unit.subarray(start, end), at + 4);
    at += 4 + end - start;
  }
  return { sample, sps, pps, key };
}

// ---- boxes ----

function concat(parts) {
  let n = 0;
  for (const p of parts) n += p.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// Big-endian fields: [bits, value] pairs, or byte arrays as they are.
function fields(...list) {
  const parts = list.map((f) => {
    if (f instanceof Uint8Array) return f;
    const [bits, value] = f;
    const b = new Uint8Array(bits / 8);
    const view = new DataView(b.buffer);
    if (bits === 8) view.setUint8(0, value);
    else if (bits === 16) view.setUint16(0, value);
    else if (bits === 32) view.setUint32(0, value >>> 0);
    else if (bits === 64) {
      view.setUint32(0, Math.floor(value / 2 ** 32));
      view.setUint32(4, value % 2 ** 32);
    } else throw new Error(`campo di ${bits} bit`);
    return b;
  });
  return concat(parts);
}

const ascii = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));

export function box(type, ...payload) {
  const body = concat(payload);
  const out = new Uint8Array(8 + body.length);
  new DataView(out.buffer).setUint32(0, out.length);
  out.set(ascii(type), 4);
  out.set(body, 8);
  return out;
}

function fullBox(type, version, flags, ...payload) {
  return box(type, fields([8, version], [8, flags >> 16], [16, flags & 0xffff]), ...payload);
}

const UNITY_MATRIX = fields([32, 0x00010000], [32, 0], [32, 0], [32, 0], [32, 0x00010000], [32, 0], [32, 0], [32, 0], [32, 0x40000000]);
const zeros = (n) => new Uint8Array(n);

const TRACK_ID = 1;

function avcC(sps, pps, info) {
  const parts = [
    fields([8, 1], [8, info.profile], [8, info.compat], [8, info.level],
      [8, 0xff], // 4-byte NAL lengths
      [8, 0xe1], // one SPS
      [16, sps.length]),
    sps,
    fields([8, 1], [16, pps.length]),
    pps,
  ];
  // High profiles also name their chroma format and bit depths.
  if ([100, 110, 122, 144].includes(info.profile)) {
    parts.push(fields([8, 0xfc | info.chromaFormat], [8, 0xf8 | (info.bitDepthLuma - 8)],
      [8, 0xf8 | (info.bitDepthChroma - 8)], [8, 0]));
  }
  return box('avcC', ...parts);
}

function avc1(sps, pps, info) {
  const compressor = zeros(32);
  return box('avc1',
    zeros(6), fields([16, 1]), // data_reference_index
    zeros(16),
    fields([16, info.width], [16, info.height], [32, 0x00480000], [32, 0x00480000], [32, 0], [16, 1]),
    compressor,
    fields([16, 0x0018], [16, 0xffff]),
    avcC(sps, pps, info));
}

// The init segment (ftyp + moov) for one video track from SPS and PPS
// payloads (no start codes).
export function initSegment(sps, pps) {
  const info = parseSps(sps);
  const ftyp = box('ftyp', ascii('isom'), fields([32, 0x200]), ascii('isomiso6avc1mp41'));
  const mvhd = fullBox('mvhd', 0, 0,
    fields([32, 0], [32, 0], [32, 1000], [32, 0], [32, 0x00010000], [16, 0x0100]),
    zeros(10), UNITY_MATRIX, zeros(24), fields([32, TRACK_ID + 1]));
  const tkhd = fullBox('tkhd', 0, 0x000003, // enabled, in movie
    fields([32, 0], [32, 0], [32, TRACK_ID], [32, 0], [32, 0]), zeros(8),
    fields([16, 0], [16, 0], [16, 0], [16, 0]), UNITY_MATRIX,
    fields([32, info.width * 0x10000], [32, info.height * 0x10000]));
  const mdhd = fullBox('mdhd', 0, 0, fields([32, 0], [32, 0], [32, TIMESCALE], [32, 0], [16, 0x55c4], [16, 0]));
  const hdlr = fullBox('hdlr', 0, 0, fields([32, 0]), ascii('vide'), zeros(12), ascii('Tessaro video\0'));
  const emptyTable = (type) => fullBox(type, 0, 0, fields([32, 0]));
  const stbl = box('stbl',
    fullBox('stsd', 0, 0, fields([32, 1]), avc1(sps, pps, info)),
    emptyTable('stts'), emptyTable('stsc'), fullBox('stsz', 0, 0, fields([32, 0], [32, 0])), emptyTable('stco'));
  const minf = box('minf',
    fullBox('vmhd', 0, 1, zeros(8)),
    box('dinf', fullBox('dref', 0, 0, fields([32, 1]), fullBox('url ', 0, 1))),
    stbl);
  const trak = box('trak', tkhd, box('mdia', mdhd, hdlr, minf));
  const mvex = box('mvex', fullBox('trex', 0, 0, fields([32, TRACK_ID], [32, 1], [32, 0], [32, 0], [32, 0])));
  return { bytes: concat([ftyp, box('moov', mvhd, trak, mvex)]), info };
}

// Sample flags of the trun entry: a sync sample depends on no other; any
// other sample depends on earlier ones and is not a sync sample.
const SYNC_SAMPLE = 0x02000000;
const NON_SYNC_SAMPLE = 0x01010000;

// One fragment (moof + mdat) holding one sample. Times are in TIMESCALE units.
export function mediaSegment({ sequence, decodeTime, duration, sample, key }) {
  const trunFlags = 0x000001 | 0x000100 | 0x000200 | 0x000400; // data offset, duration, size, flags
  const build = (dataOffset) => box('moof',
    fullBox('mfhd', 0, 0, fields([32, sequence])),
    box('traf',
      fullBox('tfhd', 0, 0x020000, fields([32, TRACK_ID])), // default-base-is-moof
      fullBox('tfdt', 1, 0, fields([64, decodeTime])),
      fullBox('trun', 0, trunFlags, fields([32, 1], [32, dataOffset], [32, duration], [32, sample.length],
        [32, key ? SYNC_SAMPLE : NON_SYNC_SAMPLE]))));
  const moofSize = build(0).length;
  return concat([build(moofSize + 8), box('mdat', sample)]);
}

// Durations: the frame items carry no time, so each sample lasts as long as
// the gap before it, within these bounds. Short samples keep playback at
// the newest picture; a still screen sends nothing and playback just waits.
const MIN_DURATION_MS = 5;
const MAX_DURATION_MS = 100;
const FIRST_DURATION_MS = 33;

// Turns access units into fragments on one contiguous timeline.
export class Fmp4Muxer {
  constructor(sps, pps) {
    const { bytes, info } = initSegment(sps, pps);
    this.init = bytes;
    this.info = info;
    this.sequence = 0;
    this.decodeTime = 0;
    this.lastArrival = null;
  }

  // A fragment for the sample of accessUnitToSample, arrived at `nowMs`
  // (performance.now()).
  fragment({ sample, key }, nowMs) {
    const gap = this.lastArrival === null ? FIRST_DURATION_MS : nowMs - this.lastArrival;
    this.lastArrival = nowMs;
    const ms = Math.min(MAX_DURATION_MS, Math.max(MIN_DURATION_MS, gap));
    const duration = Math.round((ms * TIMESCALE) / 1000);
    this.sequence += 1;
    const bytes = mediaSegment({ sequence: this.sequence, decodeTime: this.decodeTime, duration, sample, key });
    this.decodeTime += duration;
    return bytes;
  }
}
