// Overview, holdings and holding pages: the currency switch, the charts and the period tables.
// Figures come from the page values embedded as JSON in #pf-data; Chart.js is served locally.
(function () {
  "use strict";

  var KINDS = ["monthly", "quarterly", "semi-annual", "annual"];
  var money = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  var pctFormat = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

  function isNum(v) { return typeof v === "number" && isFinite(v); }
  function fmtMoney(v) {
    if (!isNum(v)) return "\u2014";
    var s = money.format(Math.abs(v));
    return (v < 0 && /[1-9]/.test(s) ? "-" : "") + s;
  }
  // Ratios (0.05) as signed percentages (+5.00%); `alreadyPct` for values in percent.
  function fmtPct(v, alreadyPct) {
    if (!isNum(v)) return "\u2014";
    var p = alreadyPct ? v : v * 100;
    var s = pctFormat.format(Math.abs(p));
    if (!/[1-9]/.test(s)) return s + "%";
    return (p < 0 ? "-" : "+") + s + "%";
  }
  function tone(v) { return !isNum(v) ? "" : v > 0 ? "positive" : v < 0 ? "negative" : ""; }

  function cssVar(name, fallback) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  }
  var colours = {};
  function loadColours() {
    colours.accent = cssVar("--accent", "#2f5d50");
    colours.positive = cssVar("--positive", "#1f7a4d");
    colours.negative = cssVar("--negative", "#b23b3b");
    colours.muted = cssVar("--muted", "#5d6a63");
    colours.border = cssVar("--border", "#dde2dc");
    colours.income = "#c08a1e";
    if (window.Chart) {
      Chart.defaults.color = colours.muted;
      Chart.defaults.borderColor = colours.border;
      Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
    }
  }
  var PALETTE = ["#2f5d50", "#4f8fba", "#c08a1e", "#8c5bb0", "#d0644d", "#3f9c8a", "#7a8b3a", "#b0577e",
                 "#5a6fd0", "#a3783f", "#2f8f4e", "#9a4d4d"];

  // Switch buttons show one of the sections (or table modes) they name.
  function setupSwitch(onShow) {
    var buttons = document.querySelectorAll(".pf-switch-button");
    buttons.forEach(function (button) {
      button.addEventListener("click", function () {
        buttons.forEach(function (b) {
          var on = b === button;
          b.classList.toggle("active", on);
          b.setAttribute("aria-selected", on ? "true" : "false");
        });
        if (button.dataset.panel !== undefined) {
          document.querySelectorAll(".pf-panel").forEach(function (panel) {
            panel.hidden = panel.dataset.panel !== button.dataset.panel;
          });
          if (onShow) onShow(button.dataset.panel);
        }
        if (button.dataset.mode !== undefined) {
          document.querySelectorAll("table.pf-holdings").forEach(function (t) { t.dataset.mode = button.dataset.mode; });
        }
      });
    });
  }

  function lineChart(canvas, dates, values) {
    return new Chart(canvas, {
      type: "line",
      data: { labels: dates, datasets: [{ label: "Time-weighted return", data: values, borderColor: colours.accent,
        backgroundColor: "rgba(47, 93, 80, 0.08)", fill: true, pointRadius: 0, borderWidth: 1.6, tension: 0 }] },
      options: {
        responsive: true, maintainAspectRatio: false, animation: false, normalized: true,
        interaction: { mode: "index", intersect: false },
        plugins: { legend: { display: false },
          tooltip: { callbacks: { label: function (c) { return " " + fmtPct(c.parsed.y, true); } } } },
        scales: { x: { ticks: { maxTicksLimit: 8, autoSkip: true, maxRotation: 0 }, grid: { display: false } },
          y: { ticks: { callback: function (v) { return v + "%"; } } } }
      }
    });
  }

  function weightsChart(canvas, tickers, weights) {
    // Beyond a dozen positions the small ones are gathered into "Others".
    var labels = tickers.slice(0, 11), data = weights.slice(0, 11);
    if (tickers.length > 12) {
      var rest = weights.slice(11).reduce(function (a, b) { return a + (isNum(b) ? b : 0); }, 0);
      labels.push("Others (" + (tickers.length - 11) + ")");
      data.push(rest);
    } else if (tickers.length === 12) {
      labels.push(tickers[11]);
      data.push(weights[11]);
    }
    return new Chart(canvas, {
      type: "doughnut",
      data: { labels: labels, datasets: [{ data: data.map(function (w) { return isNum(w) ? w * 100 : 0; }),
        backgroundColor: labels.map(function (_, i) { return PALETTE[i % PALETTE.length]; }), borderWidth: 1 }] },
      options: {
        responsive: true, maintainAspectRatio: false, animation: false, cutout: "58%",
        plugins: { legend: { position: "right", labels: { boxWidth: 12 } },
          tooltip: { callbacks: { label: function (c) { return " " + c.label + ": " + pctFormat.format(c.parsed) + "%"; } } } }
      }
    });
  }

  // A bar chart of gains and income per period, with the period's return on a second axis,
  // and the matching table, for the chosen period kind.
  function setupHistory(box, history, currency) {
    var canvas = box.querySelector(".pf-history-chart");
    var table = box.querySelector(".pf-history-table");
    var chart = null;
    function show(kind) {
      var h = history[kind] || { labels: [] };
      box.querySelectorAll(".pf-kind").forEach(function (b) { b.classList.toggle("active", b.dataset.kind === kind); });
      if (chart) chart.destroy();
      chart = new Chart(canvas, {
        data: { labels: h.labels, datasets: [
          { type: "bar", label: "Capital gains", data: h.capital_gains, yAxisID: "y",
            backgroundColor: (h.capital_gains || []).map(function (v) { return v < 0 ? colours.negative : colours.positive; }) },
          { type: "bar", label: "Income", data: h.income, yAxisID: "y", backgroundColor: colours.income },
          { type: "line", label: "Return of the period", yAxisID: "pct", borderColor: colours.accent, pointRadius: 2,
            borderWidth: 1.5, data: (h.total_return_pct || []).map(function (v) { return isNum(v) ? v * 100 : null; }) }
        ] },
        options: {
          responsive: true, maintainAspectRatio: false, animation: false,
          interaction: { mode: "index", intersect: false },
          plugins: { tooltip: { callbacks: { label: function (c) {
            return " " + c.dataset.label + ": " + (c.dataset.yAxisID === "pct" ? fmtPct(c.parsed.y, true) : fmtMoney(c.parsed.y) + " " + currency);
          } } } },
          scales: { x: { grid: { display: false }, ticks: { maxRotation: 0, autoSkip: true } },
            y: { position: "left", title: { display: true, text: currency } },
            pct: { position: "right", grid: { display: false }, ticks: { callback: function (v) { return v + "%"; } } } }
        }
      });
      var head = "<thead><tr><th>Period</th><th class=\"num\">Capital gains</th><th class=\"num\">%</th>" +
        "<th class=\"num\">Income</th><th class=\"num\">%</th><th class=\"num\">Total return</th><th class=\"num\">Return</th></tr></thead>";
      var rows = [];
      for (var i = h.labels.length - 1; i >= 0; i--) {
        rows.push("<tr><td>" + escapeHtml(h.labels[i]) + "</td>" +
          cell(fmtMoney(h.capital_gains[i]), tone(h.capital_gains[i])) + cell(fmtPct(h.capital_gains_pct[i]), tone(h.capital_gains_pct[i])) +
          cell(fmtMoney(h.income[i]), tone(h.income[i])) + cell(fmtPct(h.income_pct[i]), tone(h.income_pct[i])) +
          cell(fmtMoney(h.total_return[i]), tone(h.total_return[i])) + cell(fmtPct(h.total_return_pct[i]), tone(h.total_return_pct[i])) + "</tr>");
      }
      if (!rows.length) rows.push("<tr><td colspan=\"7\" class=\"pf-empty\">No periods yet.</td></tr>");
      table.innerHTML = head + "<tbody>" + rows.join("") + "</tbody>";
    }
    box.querySelectorAll(".pf-kind").forEach(function (b) {
      b.addEventListener("click", function () { show(b.dataset.kind); });
    });
    show(KINDS[0]);
  }
  function cell(text, cls) { return "<td class=\"num " + cls + "\">" + escapeHtml(text) + "</td>"; }
  function escapeHtml(s) {
    return String(s).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", "\"": "&quot;", "'": "&#39;" }[c];
    });
  }

  // Charts of a hidden panel are drawn when it is first shown, so they get their real size.
  var drawn = {};
  function drawOverviewPanel(data, key) {
    if (drawn[key]) return;
    var panel = document.querySelector('.pf-panel[data-panel="' + key + '"]');
    if (!panel || !panel.querySelector(".pf-twr-chart")) return;
    drawn[key] = true;
    var base = key === "base";
    var dates = base ? data.portfolioValueBase_dates : data.portfolioValueAsset_dates[key];
    var values = base ? data.portfolioValueBase_values : data.portfolioValueAsset_values[key];
    var tickers = base ? data.all_asset_tickers : data.all_asset_tickers_asset_currencies[key];
    var weights = base ? data.asset_weights_base : data.asset_weights_asset[key];
    var history = base ? data.portfolio_history_base_data : data.portfolio_history_asset_currency_data[key];
    lineChart(panel.querySelector(".pf-twr-chart"), dates || [], values || []);
    if (tickers && tickers.length) {
      weightsChart(panel.querySelector(".pf-weights-chart"), tickers, weights);
    } else {
      panel.querySelector(".pf-weights-chart").parentNode.hidden = true;
      panel.querySelector(".pf-weights-empty").hidden = false;
    }
    setupHistory(panel.querySelector("[data-history]"), history || {}, panel.dataset.currency);
  }

  function drawDetailPanel(data, key) {
    if (drawn[key]) return;
    var panel = document.querySelector('.pf-panel[data-panel="' + key + '"]');
    if (!panel) return;
    drawn[key] = true;
    var box = panel.querySelector("[data-history]");
    setupHistory(box, data[box.dataset.history] || {}, panel.dataset.currency);
  }

  document.addEventListener("DOMContentLoaded", function () {
    var dataNode = document.getElementById("pf-data");
    if (!dataNode) { setupSwitch(null); return; }
    var data = JSON.parse(dataNode.textContent);
    loadColours();
    var draw = data.portfolioValueBase_dates !== undefined ? drawOverviewPanel : drawDetailPanel;
    setupSwitch(function (key) { draw(data, key); });
    var first = document.querySelector(".pf-panel:not([hidden])");
    if (first) draw(data, first.dataset.panel);
  });
})();
