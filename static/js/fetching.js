// Asks for one refresh, then waits for the price cache to be ready and moves on.
(function () {
  const section = document.getElementById("fetching");
  if (!section) return;
  const status = document.getElementById("fetching-status");
  const next = section.dataset.nextUrl || "/";
  const started = Date.now();

  function say(text) { if (status) status.textContent = text; }

  fetch("/api/trigger-fetch", { method: "POST", headers: { "Accept": "application/json" } })
    .then(function (r) { return r.json(); })
    .then(function (answer) {
      if (answer && answer.started === false && answer.reason === "no trades") say("Your ledger has no trades.");
    })
    .catch(function () { say("Could not reach Quillbrook; retrying…"); });

  function poll() {
    fetch("/api/cache-status", { headers: { "Accept": "application/json" }, cache: "no-store" })
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (s.ready) { window.location.replace(next); return; }
        const seconds = Math.round((Date.now() - started) / 1000);
        say((s.fetching ? "Downloading prices" : "Waiting for the download") + "… " + seconds + " s");
        setTimeout(poll, 1500);
      })
      .catch(function () { say("Could not reach Quillbrook; retrying…"); setTimeout(poll, 3000); });
  }
  setTimeout(poll, 500);
})();
