// How the page names a phone everywhere: its label, else its model, else
// its serial; when another phone of the farm has the same name, the end of
// the serial tells them apart ("Pixel 7 · 4F2A").
const SERIAL_END = 4;

function baseName(device) {
  return (device?.label || '').trim() || device?.model || device?.serial || '';
}

export function phoneName(device, devices = []) {
  if (!device) return '';
  const name = baseName(device);
  const twin = devices.some((d) => d.serial !== device.serial && baseName(d) === name);
  if (!twin || name === device.serial) return name;
  return `${name} · ${device.serial.slice(-SERIAL_END)}`;
}

// The name of `serial` among the page's phones (the serial when unknown).
export function nameOfSerial(serial, devices = window.tessaro?.devices?.() ?? []) {
  const device = devices.find((d) => d.serial === serial);
  return device ? phoneName(device, devices) : serial;
}
