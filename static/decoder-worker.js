// Decodes the frame items of many tiles with WebCodecs and draws the newest
// picture of each on its OffscreenCanvas, off the page's main thread.
import { codecFromAccessUnit } from './js/h264.js';

const FLAG_KEYFRAME = 0x01;
// A joiner gets the pictures since the last keyframe in one burst (up to a
// keyframe interval of them), so the decoder's queue may grow that long for
// a moment. Beyond this it is really behind: it drops deltas until the next
// keyframe, and drops its backlog there.
const MAX_DECODE_QUEUE = 300;

const tiles = new Map();
const nextDraw = self.requestAnimationFrame
  ? (cb) => self.requestAnimationFrame(cb)
  : (cb) => setTimeout(cb, 16);

function closeDecoder(tile) {
  if (tile.decoder && tile.decoder.state !== 'closed') {
    try { tile.decoder.close(); } catch { /* already closed */ }
  }
  tile.decoder = null;
  tile.codec = null;
}

function dropPending(tile) {
  if (tile.pending) tile.pending.close();
  tile.pending = null;
}

function draw(tile) {
  tile.drawScheduled = false;
  const frame = tile.pending;
  tile.pending = null;
  if (!frame) return;
  try {
    const width = frame.displayWidth;
    const height = frame.displayHeight;
    if (tile.canvas.width !== width || tile.canvas.height !== height) {
      tile.canvas.width = width;
      tile.canvas.height = height;
      self.postMessage({ type: 'size', id: tile.id, width, height });
    }
    tile.ctx.drawImage(frame, 0, 0, width, height);
    if (!tile.shown) {
      tile.shown = true;
      self.postMessage({ type: 'picture', id: tile.id });
    }
  } finally {
    frame.close();
  }
}

function makeDecoder(tile, codec) {
  const decoder = new VideoDecoder({
    output(frame) {
      if (!tiles.has(tile.id) || tile.decoder !== decoder) {
        frame.close();
        return;
      }
      // Only the newest picture is drawn; an older one waiting is dropped.
      dropPending(tile);
      tile.pending = frame;
      if (!tile.drawScheduled) {
        tile.drawScheduled = true;
        nextDraw(() => draw(tile));
      }
    },
    error(e) {
      if (tile.decoder !== decoder) return;
      self.postMessage({ type: 'error', id: tile.id, message: String(e?.message ?? e) });
      // A closed decoder: the next keyframe makes a new one.
      tile.decoder = null;
      tile.codec = null;
      tile.waitKey = true;
    },
  });
  // No description: the decoder takes Annex-B access units as they come.
  decoder.configure({ codec, optimizeForLatency: true });
  tile.decoder = decoder;
  tile.codec = codec;
  tile.needsReset = false;
}

// After a lost delta the decoder's references are incomplete: the next
// keyframe starts it afresh, without the work still queued.
function restartAtKeyframe(tile) {
  const decoder = tile.decoder;
  if (!decoder || decoder.state !== 'configured') return;
  try {
    decoder.reset();
    decoder.configure({ codec: tile.codec, optimizeForLatency: true });
  } catch {
    closeDecoder(tile);
  }
  tile.needsReset = false;
}

// A delta that will not be decoded: nothing more until a keyframe.
function loseDelta(tile) {
  tile.waitKey = true;
  tile.needsReset = true;
}

function decode(tile, buffer) {
  // Only frame items are decoded; a text message (the socket's ping) that
  // reaches the worker is not one.
  if (!(buffer instanceof ArrayBuffer)) return;
  const item = new Uint8Array(buffer);
  if (item.length < 2) return;
  const key = item[0] === FLAG_KEYFRAME;
  const unit = item.subarray(1);
  if (key) {
    const codec = codecFromAccessUnit(unit);
    if (codec && codec !== tile.codec) {
      closeDecoder(tile);
      try {
        makeDecoder(tile, codec);
      } catch (e) {
        self.postMessage({ type: 'error', id: tile.id, message: String(e?.message ?? e) });
        return;
      }
    } else if (tile.needsReset) {
      restartAtKeyframe(tile);
    }
    if (!tile.decoder) return;
    tile.waitKey = false;
  } else if (!tile.decoder || tile.waitKey) {
    if (tile.decoder) tile.needsReset = true;
    return;
  }
  if (!key && tile.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
    loseDelta(tile);
    return;
  }
  tile.timestamp += 1;
  try {
    tile.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: tile.timestamp * 1000, data: unit }));
  } catch (e) {
    // The decoder refused the unit: its state is not to be trusted.
    self.postMessage({ type: 'error', id: tile.id, message: String(e?.message ?? e) });
    closeDecoder(tile);
    tile.waitKey = true;
  }
}

self.onmessage = ({ data: msg }) => {
  const tile = tiles.get(msg.id);
  switch (msg.type) {
    case 'attach':
      tiles.set(msg.id, {
        id: msg.id, canvas: msg.canvas, ctx: msg.canvas.getContext('2d', { alpha: false }),
        decoder: null, codec: null, pending: null, drawScheduled: false, waitKey: true, needsReset: false,
        timestamp: 0, shown: false,
      });
      break;
    case 'chunk':
      if (tile) decode(tile, msg.data);
      break;
    case 'reset':
      // A new connection starts at a keyframe; its picture size may differ.
      if (tile) {
        closeDecoder(tile);
        dropPending(tile);
        tile.waitKey = true;
        tile.needsReset = false;
        tile.shown = false;
      }
      break;
    case 'detach':
      if (tile) {
        closeDecoder(tile);
        dropPending(tile);
        tiles.delete(msg.id);
      }
      break;
    default:
      break;
  }
};
