// Line icons for the tile and toolbar buttons (24 × 24 strokes).
const PATHS = {
  back: 'M15 5l-7 7 7 7',
  home: 'M12 5a7 7 0 1 0 0.01 0z',
  recents: 'M6 6h12v12H6z',
  power: 'M12 3v8M7 6.5a7 7 0 1 0 10 0',
  screenOn: 'M12 4v2M12 18v2M4 12h2M18 12h2M6.3 6.3l1.4 1.4M16.3 16.3l1.4 1.4M6.3 17.7l1.4-1.4M16.3 7.7l1.4-1.4M12 9a3 3 0 1 0 0.01 0z',
  screenOff: 'M19 14.5A7 7 0 0 1 9.5 5a7 7 0 1 0 9.5 9.5z',
  screenshot: 'M4 8h3l2-2h6l2 2h3v11H4zM12 10a3.5 3.5 0 1 0 0.01 0z',
  reboot: 'M19 12a7 7 0 1 1-2.05-4.95M19 4v4h-4',
  expand: 'M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5',
  restartVideo: 'M4 7h11v10H4zM15 10l5-3v10l-5-3',
  nativeWindow: 'M3 5h18v12H3zM8 21h8M12 17v4',
  play: 'M8 5l11 7-11 7z',
  record: 'M12 7a5 5 0 1 0 0.01 0z',
  stop: 'M7 7h10v10H7z',
  trash: 'M5 7h14M10 7V5h4v2M7 7l1 13h8l1-13',
  logs: 'M5 6h14M5 12h14M5 18h9',
  volumeUp: 'M4 10h4l5-4v12l-5-4H4zM17 9v6M14 12h6',
  volumeDown: 'M4 10h4l5-4v12l-5-4H4zM15 12h5',
  rotate: 'M7 4h6v16H7zM16 7a6 6 0 0 1 3 5M19 12l-1.5-1.5M19 12l1.5-1.5',
};

export function icon(name) {
  return `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="${PATHS[name]}"/></svg>`;
}
