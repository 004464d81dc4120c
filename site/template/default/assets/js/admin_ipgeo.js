// IP-library page: installed files and records per family, the hub check, the download
// and installation with its progress (polled while it runs), and dismissing the status.
// Runs after app.js has defined window.Tilvar.
document.addEventListener("DOMContentLoaded", function () {
  "use strict";
  var T = window.Tilvar;
  var page = document.querySelector("[data-ipgeo-page]");
  if (!T || !page) return;
  var $ = function (sel) { return page.querySelector(sel); };
  var text = function (k) { return page.getAttribute("data-text-" + k) || ""; };
  var msg = $("[data-ipgeo-message]");
  var timer = null;

  var fmtBytes = T.formatBytes;
  var fmtTime = T.formatTime;
  function row(kind) { return page.querySelector('[data-ipgeo-kind="' + kind + '"]'); }

  function showDownload(d) {
    if (!d) return;
    var state = d.state || "idle";
    var el = $("[data-ipgeo-state]");
    el.textContent = text(state) || state;
    el.setAttribute("data-state", state);
    $("[data-ipgeo-file]").textContent = d.filename || "";
    $("[data-ipgeo-progress]").value = d.percent || 0;
    var err = $("[data-ipgeo-error]");
    err.textContent = d.error || "";
    err.hidden = !d.error;
    $("[data-ipgeo-dismiss]").hidden = state === "idle" || state === "running";
    if (state === "running") {
      if (!timer) timer = setInterval(pollDownload, 1000);
    } else if (timer) {
      clearInterval(timer);
      timer = null;
      loadStatus();
      check();
    }
  }

  function pollDownload() {
    T.api("GET", "/admin/ipgeo-download-status").then(function (env) {
      if (env.success && env.data) showDownload(env.data.download);
    });
  }

  function loadStatus() {
    T.api("GET", "/admin/ipgeo-status").then(function (env) {
      if (!env.success || !env.data) { T.showMessage(msg, env.message, false); return; }
      ["v4", "v6"].forEach(function (k) {
        var f = env.data[k] || {}, r = row(k);
        r.querySelector("[data-ipgeo-path]").textContent = f.path || "";
        r.querySelector("[data-ipgeo-size]").textContent = f.exists ? fmtBytes(f.size_bytes) : text("missing-file");
        r.querySelector("[data-ipgeo-modified]").textContent = f.exists ? fmtTime(f.modified_at) : "";
        r.querySelector("[data-ipgeo-release]").textContent = f.meta_published_at ? fmtTime(f.meta_published_at) : text("none");
      });
      showDownload(env.data.download);
    });
  }

  function check() {
    ["v4", "v6"].forEach(function (k) { row(k).querySelector("[data-ipgeo-hub]").textContent = text("checking"); });
    T.api("GET", "/admin/ipgeo-check").then(function (env) {
      if (!env.success || !env.data) { T.showMessage(msg, env.message, false); return; }
      ["v4", "v6"].forEach(function (k) {
        var res = env.data[k] || {}, r = row(k), cell = r.querySelector("[data-ipgeo-hub]");
        var btn = r.querySelector("[data-ipgeo-download]");
        cell.setAttribute("data-status", res.status || "");
        if (res.error) cell.textContent = res.error;
        else if (!res.available || !res.hub) cell.textContent = text("not-available");
        else cell.textContent = (res.hub.title || res.hub.filename || "") + " " + (res.hub.release_date || "") +
          " · " + text("status-" + res.status);
        btn.hidden = !res.updatable;
      });
    });
  }

  page.addEventListener("click", function (e) {
    var btn = e.target.closest("[data-ipgeo-download]");
    if (!btn) return;
    T.showMessage(msg, "", true);
    T.api("POST", "/admin/ipgeo-download", new URLSearchParams({ kind: btn.getAttribute("data-ipgeo-download") }))
      .then(function (env) {
        T.showMessage(msg, env.message, !!env.success);
        if (env.success && env.data) showDownload(env.data.download);
      });
  });
  $("[data-ipgeo-check]").addEventListener("click", check);
  $("[data-ipgeo-dismiss]").addEventListener("click", function () {
    T.api("POST", "/admin/ipgeo-download-dismiss", new URLSearchParams()).then(function (env) {
      if (env.success && env.data) showDownload(env.data.download);
    });
  });
  loadStatus();
  check();
});
