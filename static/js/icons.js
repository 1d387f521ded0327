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
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  tags: 'M4 4h7l9 9-7 7-9-9zM8 8h.01',
};

// The script catalogue's entries, by script id, in the same line style;
// a script without its own drawing takes its category's.
const SCRIPT_PATHS = {
  sblocca_pin: 'M7 11V8a5 5 0 0 1 9.6-2M5 11h14v9H5zM12 14v3',
  blocca: 'M8 11V8a4 4 0 0 1 8 0v3M5 11h14v9H5zM12 14v3',
  accendi_schermo: PATHS.screenOn,
  spegni_schermo: PATHS.screenOff,
  schermo_sempre_acceso: 'M7 3h10v18H7zM12 8a3 3 0 1 0 0.01 0zM10 17h4',
  schermo_standby_normale: 'M7 3h10v18H7zM10 8h4l-4 5h4M10 17h4',
  luminosita: 'M12 8a4 4 0 1 0 0.01 0zM12 2v2M12 20v2M2 12h2M20 12h2',
  info_dispositivo: 'M12 3a9 9 0 1 0 0.01 0zM12 11v6M12 7.5v.5',
  stato_batteria: 'M6 7h11v10H6zM17 10h2v4h-2M8.5 9.5v5M11 9.5v5',
  disattiva_animazioni: 'M5 12h3M10 12h4M16 12h3M4 4l16 16',
  attiva_animazioni: 'M4 12h3l2-5 3 10 3-10 2 5h3',
  riavvia: PATHS.reboot,
  data_ora_automatica: 'M12 3a9 9 0 1 0 0.01 0zM12 7v5l3 2',
  lingua_italiana: 'M4 5h9M8.5 3v2M6 5c1 4 3 6 6 7M11 5c-1 4-3 7-6 8M13 21l4-9 4 9M14.5 18h5',
  lista_app: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z',
  apri_app: 'M5 5h6v6H5zM14 8h6M17 5l3 3-3 3M5 14h6v6H5z',
  chiudi_app: 'M4 4h16v16H4zM9 9l6 6M15 9l-6 6',
  svuota_dati_app: 'M5 7h14M10 7V5h4v2M7 7l1 13h8l1-13M10 11v5M14 11v5',
  disinstalla_app: 'M4 4h16v16H4zM8 12h8',
  concedi_permessi: 'M12 3l7 3v6c0 4-3 7.5-7 9-4-1.5-7-5-7-9V6zM9 12l2 2 4-4',
  wifi_on: 'M3 9a13 13 0 0 1 18 0M6 12.5a8.5 8.5 0 0 1 12 0M9 16a4 4 0 0 1 6 0M12 19.5v.5',
  wifi_off: 'M3 9a13 13 0 0 1 18 0M6 12.5a8.5 8.5 0 0 1 12 0M12 19.5v.5M4 4l16 16',
  dati_on: 'M7 20V8M4 11l3-3 3 3M17 4v12M14 13l3 3 3-3',
  dati_off: 'M7 20V8M4 11l3-3 3 3M17 4v12M14 13l3 3 3-3M4 4l16 16',
  info_rete: 'M12 3a9 9 0 1 0 0.01 0zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18',
  monkey_test: 'M8 4h8l2 5-6 11L6 9zM6 9h12',
  svuota_logcat: 'M5 6h14M5 12h9M5 18h6M16 15l5 5M21 15l-5 5',
  errori_logcat: 'M12 3l9 17H3zM12 10v4M12 17v.5',
  app_in_primo_piano: 'M4 8h12v12H4zM8 4h12v12',
  prestazioni_grafiche: 'M4 20V4M4 20h16M7 16l4-5 3 3 5-7',
  memoria_app: 'M6 6h12v12H6zM9 3v3M15 3v3M9 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3',
  shell_libera: 'M4 5h16v14H4zM7 10l3 2-3 2M12 15h5',
  vai_home: PATHS.home,
  indietro: PATHS.back,
  app_recenti: PATHS.recents,
  chiudi_tutte_recenti: 'M6 6h12v12H6zM3 3h12M9 10l6 6M15 10l-6 6',
  apri_impostazioni: 'M12 9a3 3 0 1 0 0.01 0zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
};
const CATEGORY_PATHS = {
  'Sblocco e schermo': SCRIPT_PATHS.sblocca_pin,
  Sistema: SCRIPT_PATHS.apri_impostazioni,
  App: SCRIPT_PATHS.lista_app,
  Rete: SCRIPT_PATHS.wifi_on,
  'Test e diagnostica': SCRIPT_PATHS.prestazioni_grafiche,
  Navigazione: PATHS.home,
};
const SCRIPT_FALLBACK = SCRIPT_PATHS.shell_libera;

const svg = (d) => `<svg class="icon" viewBox="0 0 24 24" aria-hidden="true"><path d="${d}"/></svg>`;

export function icon(name) {
  return svg(PATHS[name]);
}

export function scriptIcon(id, category) {
  return svg(SCRIPT_PATHS[id] ?? CATEGORY_PATHS[category] ?? SCRIPT_FALLBACK);
}
