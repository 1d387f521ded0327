// Browser input to phone input: pointer positions in the decoded picture's
// own pixels, keys to Android key codes, wheel steps to scroll amounts.

// Where a client point falls on a picture of frameW × frameH drawn with
// object-fit: contain inside `rect`; null when the picture size is unknown
// or the point lies in the letterbox.
export function framePoint(clientX, clientY, rect, frameW, frameH, { clamp = false } = {}) {
  if (!(frameW > 0 && frameH > 0 && rect.width > 0 && rect.height > 0)) return null;
  const scale = Math.min(rect.width / frameW, rect.height / frameH);
  const left = rect.left + (rect.width - frameW * scale) / 2;
  const top = rect.top + (rect.height - frameH * scale) / 2;
  let x = Math.floor((clientX - left) / scale);
  let y = Math.floor((clientY - top) / scale);
  const inside = x >= 0 && y >= 0 && x < frameW && y < frameH;
  if (!inside && !clamp) return null;
  x = Math.min(Math.max(x, 0), frameW - 1);
  y = Math.min(Math.max(y, 0), frameH - 1);
  return { x, y, w: frameW, h: frameH };
}

export const KEYCODE = {
  HOME: 3, BACK: 4, DPAD_UP: 19, DPAD_DOWN: 20, DPAD_LEFT: 21, DPAD_RIGHT: 22,
  VOLUME_UP: 24, VOLUME_DOWN: 25, POWER: 26, TAB: 61, ENTER: 66, DEL: 67,
  NOTIFICATION: 83, PAGE_UP: 92, PAGE_DOWN: 93, ESCAPE: 111, FORWARD_DEL: 112,
  MOVE_HOME: 122, MOVE_END: 123, APP_SWITCH: 187,
};

const META_SHIFT_ON = 0x1;
const META_CTRL_ON = 0x1000;

const PLAIN_KEYS = {
  Backspace: KEYCODE.DEL, Delete: KEYCODE.FORWARD_DEL, Enter: KEYCODE.ENTER, Tab: KEYCODE.TAB,
  Escape: KEYCODE.ESCAPE, ArrowUp: KEYCODE.DPAD_UP, ArrowDown: KEYCODE.DPAD_DOWN,
  ArrowLeft: KEYCODE.DPAD_LEFT, ArrowRight: KEYCODE.DPAD_RIGHT, Home: KEYCODE.MOVE_HOME,
  End: KEYCODE.MOVE_END, PageUp: KEYCODE.PAGE_UP, PageDown: KEYCODE.PAGE_DOWN,
};

// Shortcuts with the left Alt key held, as scrcpy binds them.
const MOD_KEYS = {
  h: { keycode: KEYCODE.HOME }, b: { keycode: KEYCODE.BACK }, s: { keycode: KEYCODE.APP_SWITCH },
  p: { keycode: KEYCODE.POWER }, n: { keycode: KEYCODE.NOTIFICATION },
  ArrowUp: { keycode: KEYCODE.VOLUME_UP }, ArrowDown: { keycode: KEYCODE.VOLUME_DOWN },
  o: { command: 'screen_off' }, r: { command: 'rotate' }, f: { command: 'fullscreen' },
};

// {keycode, metastate} | {text} | {command} | null for a keydown event
// (plain object with key, code, altKey, ctrlKey, metaKey, shiftKey).
export function keyAction(ev) {
  if (ev.altKey && ev.code === 'AltLeft') return null;
  if (ev.altKey && !ev.ctrlKey && !ev.metaKey) {
    const name = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    // Alt+letter can type an accented letter on some layouts; the code names the key.
    const byCode = /^Key[A-Z]$/.test(ev.code ?? '') ? ev.code.slice(3).toLowerCase() : name;
    return MOD_KEYS[byCode] ?? MOD_KEYS[name] ?? null;
  }
  if (ev.metaKey) return null;
  if (ev.key in PLAIN_KEYS) {
    const metastate = (ev.shiftKey ? META_SHIFT_ON : 0) | (ev.ctrlKey ? META_CTRL_ON : 0);
    return { keycode: PLAIN_KEYS[ev.key], metastate };
  }
  if (ev.ctrlKey) return null;
  if ([...ev.key].length === 1) return { text: ev.key };
  return null;
}

// One wheel notch (about 100 pixels) is one scroll step. Android counts
// vertical scroll positive upwards and horizontal positive rightwards.
export function wheelScroll(deltaX, deltaY) {
  const step = (d) => Math.max(-1, Math.min(1, d / 100)) || 0;
  return { hscroll: step(deltaX), vscroll: step(-deltaY) };
}

// Mouse buttons with their own meaning on a phone (scrcpy's bindings).
export function buttonKeycode(button) {
  if (button === 2) return KEYCODE.BACK;
  if (button === 1) return KEYCODE.HOME;
  return null;
}
