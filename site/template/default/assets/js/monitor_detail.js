// The monitor detail page: uptime and response time of the chosen range from the stats
// endpoint, drawn with uPlot when the library is present (the checks table works without it).
document.addEventListener("DOMContentLoaded", function () {
  "use strict";
  var root = document.querySelector(".monitor-detail");
  if (!root || !window.Tilvar) return;
  var ref = root.getAttribute("data-ref");
  var box = root.querySelector("[data-chart]");
  var empty = root.querySelector("[data-chart-empty]");
  var stats = root.querySelector("[data-chart-stats]");
  var message = root.querySelector("[data-chart-message]");
  var buttons = root.querySelectorAll("[data-range]");
  var plot = null;

  if (typeof window.uPlot !== "function") {
    root.querySelector("[data-chart-unavailable]").hidden = false;
    return;
  }
  function width() { return Math.max(280, box.clientWidth || 600); }
  function draw(d) {
    var labels = d.labels || [];
    // Without checks in the range there is no uptime to tell (not 0 %).
    stats.hidden = !(d.total_checks > 0);
    stats.querySelector("[data-stat-uptime]").textContent = (Math.round(d.uptime_pct * 100) / 100) + "%";
    stats.querySelector("[data-stat-avg]").textContent = d.avg_ms + " ms";
    stats.querySelector("[data-stat-total]").textContent = d.total_checks;
    if (plot) { plot.destroy(); plot = null; }
    empty.hidden = labels.length > 0;
    if (!labels.length) return;
    var xs = labels.map(function (_, i) { return i; });
    var opts = {
      width: width(),
      height: 260,
      scales: { x: { time: false }, pct: { range: [0, 100] } },
      axes: [
        { space: 110, values: function (u, ticks) { return ticks.map(function (t) { return labels[t] || ""; }); } },
        { label: "ms" },
        { scale: "pct", side: 1, label: "%", grid: { show: false } }
      ],
      series: [
        { label: root.getAttribute("data-label-time"), value: function (u, v) { return v == null ? "-" : (labels[v] || ""); } },
        { label: root.getAttribute("data-label-response"), stroke: "#2357d9", width: 1.5, fill: "rgba(35,87,217,.08)" },
        { label: root.getAttribute("data-label-uptime"), scale: "pct", stroke: "#137a43", width: 1 }
      ]
    };
    plot = new window.uPlot(opts, [xs, d.response_ms, d.uptime_series], box);
    box.setAttribute("data-drawn", labels.length);
  }
  // Only the answer for the range picked last may draw: answers can arrive out of order.
  var latest = 0, answered = 0;
  function load(range) {
    var seq = ++latest;
    buttons.forEach(function (b) {
      var on = b.getAttribute("data-range") === range;
      b.classList.toggle("active", on);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    });
    box.removeAttribute("data-drawn");
    Tilvar.api("GET", "/api/user/monitors/" + encodeURIComponent(ref) + "/stats?range=" + encodeURIComponent(range))
      .then(function (env) {
        box.setAttribute("data-answers", ++answered);
        if (seq !== latest) return;
        Tilvar.showMessage(message, env.success ? "" : env.message);
        if (env.success && env.data) draw(env.data);
        else {
          // No figures of another range stay under the one picked.
          if (plot) { plot.destroy(); plot = null; }
          stats.hidden = true;
          empty.hidden = true;
        }
        box.setAttribute("data-range-loaded", range);
      });
  }
  buttons.forEach(function (b) {
    b.addEventListener("click", function () { load(b.getAttribute("data-range")); });
  });
  window.addEventListener("resize", function () {
    if (plot) plot.setSize({ width: width(), height: 260 });
  });
  load("24h");
});
