// This browser's own view choices (column count, compact tiles, dock
// width): kept in localStorage, so that a laptop and a 4K screen each keep
// theirs. The service's settings give only the default for a new browser.
const PREFIX = 'tessaro.view.';

export function viewPref(name, fallback = null) {
  try {
    const raw = localStorage.getItem(PREFIX + name);
    return raw === null ? fallback : JSON.parse(raw);
  } catch {
    return fallback;
  }
}

export function setViewPref(name, value) {
  try {
    localStorage.setItem(PREFIX + name, JSON.stringify(value));
  } catch {
    // A browser without storage keeps the choice for this page only.
  }
}
