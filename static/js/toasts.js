// Short notices in the corner: disconnects, failed commands, saved files.

const SHOW_MS = 6000;

export function toast(message, kind = 'info') {
  const box = document.getElementById('toasts');
  const el = document.createElement('div');
  el.className = `toast toast-${kind}`;
  el.setAttribute('role', 'status');
  el.textContent = message;
  box.append(el);
  while (box.childElementCount > 5) box.firstElementChild.remove();
  setTimeout(() => el.remove(), SHOW_MS);
}
