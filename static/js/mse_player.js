// A tile's video through Media Source Extensions: frame items become MP4
// fragments for a hidden <video>, whose pictures are drawn onto the tile's
// canvas. This is the path for pages without WebCodecs (opened from another
// PC over plain HTTP); it takes the same chunk/reset/detach calls and sends
// the same 'size', 'picture' and 'error' events as the decoder workers.
import { accessUnitToSample, Fmp4Muxer } from './fmp4_muxer.js';

const FLAG_KEYFRAME = 0x01;
// Playback further than this behind the newest picture jumps ahead.
const MAX_LATENCY_S = 0.3;
// Buffered video older than this behind the playback position is removed.
const KEEP_S = 5;
// Appends waiting this long mean the page cannot keep up: wait for the next
// keyframe instead of building a backlog.
const MAX_QUEUED_APPENDS = 16;

export const mseType = (codec) => `video/mp4; codecs="${codec}"`;

const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

export class MsePlayer {
  // `onEvent` gets {type: 'size', width, height}, {type: 'picture'} at the
  // first picture of each connection, and {type: 'error', message}.
  constructor(canvas, onEvent) {
    this.canvas = canvas;
    this.ctx = canvas.getContext('2d', { alpha: false });
    this.onEvent = onEvent;
    this.sps = null;
    this.pps = null;
    this.pipe = null;
    this.waitKey = true;
    this.shown = false;
    this.detached = false;
  }

  chunk(buffer) {
    const item = new Uint8Array(buffer);
    if (this.detached || item.length < 2) return;
    const key = item[0] === FLAG_KEYFRAME;
    if (!key && (this.waitKey || !this.pipe)) return;
    const au = accessUnitToSample(item.subarray(1));
    // A keyframe may come without parameter sets: the last ones seen hold.
    if (au.sps) this.sps = au.sps;
    if (au.pps) this.pps = au.pps;
    if (key) {
      if (!this.sps || !this.pps) return;
      const pipe = this.pipe;
      // New parameter sets (rotation, another size) need a new decoder.
      if (!pipe || !sameBytes(pipe.sps, this.sps) || !sameBytes(pipe.pps, this.pps)) this._open();
      if (!this.pipe) return;
      this.waitKey = false;
    }
    const pipe = this.pipe;
    if (!key && pipe.queue.length >= MAX_QUEUED_APPENDS) {
      this.waitKey = true;
      return;
    }
    pipe.queue.push(pipe.muxer.fragment(au, performance.now()));
    this._pump(pipe);
  }

  // A new connection starts at its first keyframe, with a decoder of its own.
  reset() {
    this._close();
    this.waitKey = true;
    this.shown = false;
  }

  detach() {
    this.detached = true;
    this._close();
  }

  _open() {
    this._close();
    let muxer;
    try {
      muxer = new Fmp4Muxer(this.sps, this.pps);
    } catch (e) {
      this._fail(`SPS non leggibile: ${e.message}`);
      return;
    }
    const type = mseType(muxer.info.codec);
    if (!MediaSource.isTypeSupported(type)) {
      this._fail(`formato video non supportato dal browser: ${type}`);
      return;
    }
    const media = new MediaSource();
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    const pipe = {
      media, video, muxer, type, sps: this.sps, pps: this.pps,
      buffer: null, queue: [muxer.init], url: URL.createObjectURL(media), trimmedAt: 0,
    };
    this.pipe = pipe;
    media.addEventListener('sourceopen', () => {
      URL.revokeObjectURL(pipe.url);
      if (this.pipe !== pipe) return;
      try {
        pipe.buffer = media.addSourceBuffer(type);
        // Fragments follow one another whatever their times say.
        pipe.buffer.mode = 'sequence';
      } catch (e) {
        this._fail(String(e?.message ?? e));
        return;
      }
      pipe.buffer.addEventListener('updateend', () => this._updated(pipe));
      this._pump(pipe);
    }, { once: true });
    video.addEventListener('error', () => {
      if (this.pipe === pipe) this._fail(video.error?.message || `errore video ${video.error?.code ?? ''}`.trim());
    });
    video.src = pipe.url;
    video.play().catch(() => { /* retried when data arrives */ });
    this._watchPictures(pipe);
  }

  _close() {
    const pipe = this.pipe;
    this.pipe = null;
    if (!pipe) return;
    pipe.queue.length = 0;
    URL.revokeObjectURL(pipe.url);
    pipe.video.pause();
    pipe.video.removeAttribute('src');
    pipe.video.load();
  }

  // A failed decoder is dropped; the next keyframe starts a new one.
  _fail(message) {
    this._close();
    this.waitKey = true;
    this.onEvent({ type: 'error', message });
  }

  _pump(pipe) {
    const buffer = pipe.buffer;
    if (this.pipe !== pipe || !buffer || buffer.updating) return;
    if (this._trim(pipe)) return;
    const next = pipe.queue.shift();
    if (!next) return;
    try {
      buffer.appendBuffer(next);
    } catch (e) {
      if (e?.name === 'QuotaExceededError') {
        // Full: drop what waits, make room, start again at a keyframe.
        pipe.queue.length = 0;
        this.waitKey = true;
        pipe.trimmedAt = -Infinity;
        this._trim(pipe);
      } else {
        this._fail(String(e?.message ?? e));
      }
    }
  }

  // Removes what lies more than KEEP_S behind the playback position, at most
  // once a second; true when a removal runs.
  _trim(pipe) {
    const now = pipe.video.currentTime;
    const ranges = pipe.buffer.buffered;
    if (!ranges.length || now - pipe.trimmedAt < 1) return false;
    const start = ranges.start(0);
    if (now - KEEP_S <= start) return false;
    pipe.trimmedAt = now;
    pipe.buffer.remove(start, now - KEEP_S);
    return true;
  }

  _updated(pipe) {
    if (this.pipe !== pipe) return;
    const video = pipe.video;
    const ranges = pipe.buffer.buffered;
    if (ranges.length) {
      const last = ranges.length - 1;
      const end = ranges.end(last);
      // Behind (a busy page, a hidden tab) or before the newest range: go
      // to the newest picture, not through the backlog.
      if (video.currentTime < ranges.start(last) || end - video.currentTime > MAX_LATENCY_S) {
        video.currentTime = Math.max(ranges.start(last), end - 0.05);
      }
    }
    if (video.paused) video.play().catch(() => {});
    this._pump(pipe);
  }

  // Draws each new picture of the video onto the tile's canvas.
  _watchPictures(pipe) {
    const video = pipe.video;
    if (typeof video.requestVideoFrameCallback === 'function') {
      const onFrame = () => {
        if (this.pipe !== pipe) return;
        this._draw(video);
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
      return;
    }
    let drawnFrames = -1;
    const tick = () => {
      if (this.pipe !== pipe) return;
      const frames = video.getVideoPlaybackQuality?.().totalVideoFrames ?? video.currentTime;
      if (video.readyState >= 2 && frames !== drawnFrames) {
        drawnFrames = frames;
        this._draw(video);
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  _draw(video) {
    const width = video.videoWidth;
    const height = video.videoHeight;
    if (!width || !height) return;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.onEvent({ type: 'size', width, height });
    }
    this.ctx.drawImage(video, 0, 0, width, height);
    if (!this.shown) {
      this.shown = true;
      this.onEvent({ type: 'picture' });
    }
  }
}
