// QR codes for the colleagues' link, drawn into a canvas. Dark modules on
// white with the standard four-module quiet zone, whatever the page theme:
// phone cameras read only that reliably.
import qrcode from '../vendor/qrcode.mjs';

// The code's modules as rows of booleans (true: dark). The smallest version
// that holds the text at level M, which survives a smudged screen.
export function qrModules(text, level = 'M') {
  const code = qrcode(0, level);
  code.addData(text, 'Byte');
  code.make();
  const size = code.getModuleCount();
  const rows = [];
  for (let r = 0; r < size; r += 1) {
    const row = [];
    for (let c = 0; c < size; c += 1) row.push(code.isDark(r, c));
    rows.push(row);
  }
  return rows;
}

export const QUIET_ZONE = 4;

// Draws `text` into `canvas` with `scale` pixels per module; the canvas
// records what it shows (data-text, data-modules) for whoever inspects it.
export function drawQrCode(canvas, text, { scale = 5 } = {}) {
  const modules = qrModules(text);
  const side = (modules.length + 2 * QUIET_ZONE) * scale;
  canvas.width = side;
  canvas.height = side;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, side, side);
  ctx.fillStyle = '#000000';
  modules.forEach((row, r) => {
    row.forEach((dark, c) => {
      if (dark) ctx.fillRect((c + QUIET_ZONE) * scale, (r + QUIET_ZONE) * scale, scale, scale);
    });
  });
  canvas.dataset.text = text;
  canvas.dataset.modules = String(modules.length);
  return modules.length;
}
