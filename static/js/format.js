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

// What a line of the service's log says about why a phone has no video:
// {fatal, text} or null. Fatal: the service gave up on the stream for now
// (the tile offers a restart); otherwise it is retrying by itself.
const STREAM_REASONS = [
  [/^scrcpy-server non trovato/, true, () => 'file scrcpy-server mancante sul PC'],
  [/^Troppi tentativi falliti/, true, () => 'troppi tentativi falliti: il servizio riprova più tardi'],
  [/^Errore avvio stream: (.*)/s, true, (m) => `avvio non riuscito: ${m[1]}`],
  [/^Errore riavvio stream: (.*)/s, true, (m) => `riavvio non riuscito: ${m[1]}`],
  [/^Riavvio stream fallito/, true, () => 'riavvio non riuscito'],
  [/^Errore stream: (.*)/s, false, (m) => `ultimo errore: ${m[1]}`],
  [/^Encoder hw fallito/, false, () => 'encoder hardware fallito: riprovo con quello software'],
  [/^Stream video in stallo/, false, () => 'video fermo: riavvio in corso'],
  [/^Dispositivo non più raggiungibile/, false, () => 'telefono non raggiungibile'],
];

export function streamReason(message) {
  for (const [pattern, fatal, text] of STREAM_REASONS) {
    const m = pattern.exec(String(message ?? ''));
    if (m) return { fatal, text: text(m) };
  }
  return null;
}
