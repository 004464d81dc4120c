// Software-upgrade page: the offered version, the package download with its progress
// (polled while it runs), cancel, resume and dismiss, and the package list with verify
// and delete. Runs after app.js has defined window.Tilvar.
document.addEventListener("DOMContentLoaded", function () {
  "use strict";
  var T = window.Tilvar;
  var page = document.querySelector("[data-ota-page]");
  if (!T || !page) return;
  var $ = function (sel) { return page.querySelector(sel); };
  var text = function (k) { return page.getAttribute("data-text-" + k) || ""; };
  var msg = $("[data-ota-message]");
  var timer = null;

  var fmtBytes = T.formatBytes;

  function showStatus(st) {
    if (!st) return;
    var state = st.state || "idle";
    $("[data-ota-state]").textContent = text(state) || state;
    $("[data-ota-state]").setAttribute("data-state", state);
    $("[data-ota-file]").textContent = st.filename || "";
    $("[data-ota-progress]").value = st.percent || 0;
    $("[data-ota-bytes]").textContent = st.total > 0 ? fmtBytes(st.received) + " / " + fmtBytes(st.total) : (st.received ? fmtBytes(st.received) : "");
    $("[data-ota-speed]").textContent = state === "running" && st.speed_bps ? text("speed") + ": " + fmtBytes(st.speed_bps) + "/s" : "";
    var notice = $("[data-ota-notice]");
    notice.textContent = st.error || st.no_range_notice || "";
    notice.hidden = !notice.textContent;
    $("[data-ota-start]").hidden = state === "running" || state === "paused";
    $("[data-ota-resume]").hidden = state !== "paused" && state !== "error";
    $("[data-ota-cancel]").hidden = state !== "running";
    $("[data-ota-dismiss]").hidden = state === "running" || state === "idle";
    if (state === "running") {
      if (!timer) timer = setInterval(poll, 1000);
    } else if (timer) {
      clearInterval(timer);
      timer = null;
      loadFiles();
    }
  }

  function poll() {
    T.api("GET", "/admin/ota-download-status").then(function (env) {
      if (env.success && env.data) showStatus(env.data.status);
    });
  }

  function start(overwrite) {
    T.showMessage(msg, "", true);
    var body = new URLSearchParams();
    if (overwrite) body.set("overwrite", "1");
    T.api("POST", "/admin/ota-download", body).then(function (env) {
      if (env.success) {
        T.showMessage(msg, env.message, true);
        showStatus(env.data && env.data.status);
        return;
      }
      if (env.status === 409 && env.data && env.data.need_overwrite) {
        if (window.confirm(text("overwrite"))) start(true);
        else T.showMessage(msg, env.message, false);
        return;
      }
      T.showMessage(msg, env.message, false);
    });
  }

  function post(url) {
    T.api("POST", url, new URLSearchParams()).then(function (env) {
      if (env.success && env.data) showStatus(env.data.status);
      else T.showMessage(msg, env.message, false);
    });
  }

  function loadFiles() {
    T.api("GET", "/admin/ota-list").then(function (env) {
      var tbody = $("[data-ota-files]");
      var fmsg = $("[data-ota-files-message]");
      tbody.textContent = "";
      if (!env.success) { T.showMessage(fmsg, env.message, false); return; }
      var files = (env.data && env.data.files) || [];
      $("[data-ota-files-empty]").hidden = files.length > 0;
      files.forEach(function (f) {
        var tr = document.createElement("tr");
        tr.setAttribute("data-ota-file-row", f.filename);
        var cell = function (t, cls) {
          var td = document.createElement("td");
          td.textContent = t;
          if (cls) td.className = cls;
          tr.appendChild(td);
          return td;
        };
        cell(f.filename + (f.is_partial ? " (" + text("partial") + ")" : ""), "mono");
        cell(f.version);
        cell(fmtBytes(f.size_bytes));
        cell(T.formatTime(f.modified_at));
        var actions = cell("");
        actions.className = "ota-actions";
        var sha = document.createElement("input");
        sha.type = "text";
        sha.className = "input mono";
        sha.placeholder = text("sha");
        sha.setAttribute("aria-label", text("sha"));
        sha.setAttribute("data-ota-sha", "");
        var verify = document.createElement("button");
        verify.type = "button";
        verify.className = "btn btn-sm";
        verify.textContent = text("verify");
        verify.setAttribute("data-ota-verify", "");
        var remove = document.createElement("button");
        remove.type = "button";
        remove.className = "btn btn-sm btn-danger";
        remove.textContent = text("remove");
        remove.setAttribute("data-ota-delete", "");
        var result = document.createElement("div");
        result.setAttribute("data-ota-verify-result", "");
        result.hidden = true;
        verify.addEventListener("click", function () {
          var b = new URLSearchParams({ filename: f.filename, sha256: sha.value.trim() });
          T.api("POST", "/admin/ota-verify", b).then(function (env2) {
            var digest = env2.data && env2.data.sha256 ? " " + env2.data.sha256 : "";
            T.showMessage(result, (env2.message || "") + digest, !!env2.success);
          });
        });
        remove.addEventListener("click", function () {
          if (!window.confirm(text("remove-confirm"))) return;
          T.api("POST", "/admin/ota-delete", new URLSearchParams({ filename: f.filename })).then(function (env2) {
            T.showMessage(fmsg, env2.message, !!env2.success);
            loadFiles();
          });
        });
        actions.appendChild(sha);
        actions.appendChild(verify);
        actions.appendChild(remove);
        actions.appendChild(result);
        tbody.appendChild(tr);
      });
    });
  }

  function check(fresh) {
    T.api("GET", "/admin/version-check" + (fresh ? "?fresh=1" : "")).then(function (env) {
      var latest = env && env.data && env.data.latest;
      latest = latest ? String(latest).trim() : "";
      $("[data-ota-latest]").textContent = latest || "–";
      // Nothing to download until the hub offers a version.
      var startBtn = $("[data-ota-start]");
      startBtn.disabled = !latest;
      if (latest) startBtn.removeAttribute("title");
      else startBtn.title = text("no-update");
      if (fresh && !latest) T.showMessage(msg, text("no-update"), true);
    });
  }

  $("[data-ota-start]").addEventListener("click", function () { start(false); });
  $("[data-ota-resume]").addEventListener("click", function () { start(false); });
  $("[data-ota-cancel]").addEventListener("click", function () { post("/admin/ota-download-cancel"); });
  $("[data-ota-dismiss]").addEventListener("click", function () { post("/admin/ota-download-dismiss"); });
  $("[data-ota-check]").addEventListener("click", function () { check(true); });
  check(false);
  poll();
  loadFiles();
});
