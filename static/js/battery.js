// How a card shows the phone's battery: level and temperature from the
// device record, grey when the reading is old or failed.

// {text, title, level: 'low' | 'mid' | 'ok' | 'unknown', hot, stale}
export function batteryInfo(d) {
  const level = Number.isInteger(d.battery_level) && d.battery_level >= 0 ? d.battery_level : null;
  const temp = typeof d.battery_temperature === 'number' && Number.isFinite(d.battery_temperature) ? d.battery_temperature : null;
  const parts = [];
  if (level !== null) parts.push(`${level}%`);
  if (temp !== null) parts.push(`${temp.toLocaleString('it-IT', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} °C`);
  const stale = Boolean(d.battery_stale) || (level === null && temp === null);
  const title = level === null && temp === null ? 'Batteria: nessuna lettura'
    : `Batteria: ${parts.join(', ')}${d.battery_stale ? ' (lettura non aggiornata)' : ''}`;
  return {
    text: parts.length ? parts.join(' · ') : '—',
    title,
    level: level === null ? 'unknown' : level < 20 ? 'low' : level < 50 ? 'mid' : 'ok',
    hot: temp !== null && temp >= 45,
    stale,
  };
}
