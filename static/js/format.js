// Italian texts for the device states shown on the cards and in the toasts.

export const STATUS_TEXT = {
  online: 'online',
  offline: 'offline',
  unauthorized: 'non autorizzato',
  disconnected: 'disconnesso',
};

export function statusText(status) {
  return STATUS_TEXT[status] ?? status ?? '—';
}

// "disconnesso: non collegato"; the reason is left out where it only
// repeats the status ("offline", "unauthorized").
export function statusWithReason(device) {
  const status = statusText(device.status);
  return device.error && device.error !== device.status ? `${status}: ${device.error}` : status;
}

export function timeText(ts) {
  const d = new Date(ts * 1000);
  return d.toLocaleTimeString('it-IT', { hour12: false });
}
