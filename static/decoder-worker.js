// Decodes the frame items of many tiles with WebCodecs and draws the newest
// picture of each on its OffscreenCanvas, off the page's main thread.
import { codecFromAccessUnit } from './js/h264.js';

const FLAG_KEYFRAME = 0x01;
// A decoder that falls this far behind waits for the next keyframe instead
// of building a backlog.
const MAX_DECODE_QUEUE = 8;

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
      tile.decoder = null;
      tile.codec = null;
    },
  });
  // No description: the decoder takes Annex-B access units as they come.
  decoder.configure({ codec, optimizeForLatency: true });
  tile.decoder = decoder;
  tile.codec = codec;
}

function decode(tile, buffer) {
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
    }
    if (!tile.decoder) return;
    tile.waitKey = false;
  } else if (!tile.decoder || tile.waitKey) {
    return;
  }
  if (!key && tile.decoder.decodeQueueSize > MAX_DECODE_QUEUE) {
    tile.waitKey = true;
    return;
  }
  tile.timestamp += 1;
  try {
    tile.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: tile.timestamp * 1000, data: unit }));
  } catch (e) {
    tile.waitKey = true;
    self.postMessage({ type: 'error', id: tile.id, message: String(e?.message ?? e) });
  }
}

self.onmessage = ({ data: msg }) => {
  const tile = tiles.get(msg.id);
  switch (msg.type) {
    case 'attach':
      tiles.set(msg.id, {
        id: msg.id, canvas: msg.canvas, ctx: msg.canvas.getContext('2d', { alpha: false }),
        decoder: null, codec: null, pending: null, drawScheduled: false, waitKey: true, timestamp: 0, shown: false,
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
