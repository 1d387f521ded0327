// Which decoder the page's tiles use. WebCodecs (decoder workers) exists only
// in a secure context; a page opened from another PC over plain HTTP has
// none and falls back to Media Source Extensions on the main thread.
import { mseType } from './mse_player.js';

// Constrained Baseline 3.0: every phone encoder and browser has it.
const PROBE_CODEC = 'avc1.42E01E';

// "webcodecs", "mse" or "none", for the globals of `scope`.
export async function pickVideoPath(scope = globalThis) {
  if (typeof scope.VideoDecoder === 'function') {
    try {
      const answer = await scope.VideoDecoder.isConfigSupported({ codec: PROBE_CODEC });
      if (answer.supported) return 'webcodecs';
    } catch {
      // refused: try the next path
    }
  }
  if (typeof scope.MediaSource === 'function' && scope.MediaSource.isTypeSupported(mseType(PROBE_CODEC))) return 'mse';
  return 'none';
}
