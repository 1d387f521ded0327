// Italian texts for the device states shown on the cards and in the toasts.

export const STATUS_TEXT = {
  online: 'online',
  offline: 'offline',
  unauthorized: 'non autorizzato',
  disconnected: 'scollegato',
};

export function statusText(status) {
  return STATUS_TEXT[status] ?? status ?? '—';
}

export function timeText(ts) {
  const d = new Date(ts * 1000);
  return d.toLocaleTimeString('it-IT', { hour12: false });
}
