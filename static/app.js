// Placeholder dashboard script: shows the service version. The device grid
// and live tiles replace it.
"use strict";

fetch("/api/version")
  .then((res) => res.json())
  .then((info) => {
    document.getElementById("version").textContent = "v" + info.version;
  })
  .catch(() => {});
