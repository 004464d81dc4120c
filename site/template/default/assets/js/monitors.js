// The monitor list page: the add/edit dialog and the pause, resume and delete buttons, all
// through the monitor JSON API (window.Tilvar from app.js).
document.addEventListener("DOMContentLoaded", function () {
  "use strict";
  var root = document.querySelector(".monitor-list");
  var dialog = document.getElementById("monitor-dialog");
  if (!root || !window.Tilvar) return;
  var form = dialog && dialog.querySelector("form[data-monitor-form]");
  var title = dialog && dialog.querySelector("#monitor-form-title");
  var formMessage = form && form.querySelector("[data-form-message]");
  var listMessage = root.querySelector("[data-list-message]");
  var editing = "";

  function rowOf(el) { return el.closest("[data-monitor-row]"); }
  function setField(name, value) {
    var f = form.elements[name];
    if (!f) return;
    if (f.type === "checkbox") f.checked = !!value;
    else f.value = value;
  }
  function open(row) {
    if (!dialog || typeof dialog.showModal !== "function") return;
    form.reset();
    Tilvar.showMessage(formMessage, "");
    editing = row ? row.getAttribute("data-ref") : "";
    title.textContent = root.getAttribute(row ? "data-title-edit" : "data-title-add");
    if (row) {
      setField("name", row.getAttribute("data-name"));
      setField("url", row.getAttribute("data-url"));
      setField("method", row.getAttribute("data-method") === "HEAD" ? "HEAD" : "GET");
      var iv = row.getAttribute("data-interval");
      var sel = form.elements.interval_sec;
      if (!Array.prototype.some.call(sel.options, function (o) { return o.value === iv; })) {
        var o = document.createElement("option");
        o.value = iv;
        o.textContent = row.getAttribute("data-interval-text") || iv;
        sel.appendChild(o);
      }
      sel.value = iv;
      setField("timeout_sec", row.getAttribute("data-timeout"));
      setField("expected_status", row.getAttribute("data-expected"));
      setField("follow_redirects", row.getAttribute("data-follow") === "1");
    } else {
      setField("interval_sec", root.getAttribute("data-default-interval"));
      setField("timeout_sec", root.getAttribute("data-default-timeout"));
    }
    dialog.showModal();
    form.elements.name.focus();
  }
  function toInt(v) {
    var n = parseInt(v, 10);
    return isNaN(n) ? 0 : n;
  }

  root.querySelectorAll("[data-monitor-add]").forEach(function (b) {
    b.addEventListener("click", function () { open(null); });
  });
  root.querySelectorAll("[data-monitor-edit]").forEach(function (b) {
    b.addEventListener("click", function () { open(rowOf(b)); });
  });
  if (form) {
    form.addEventListener("submit", function (e) {
      e.preventDefault();
      var btn = form.querySelector("[type=submit]");
      // The server takes any number here (0 means 200), so a code no site can answer with
      // would leave the monitor down for good: say so before sending.
      var expected = form.elements.expected_status;
      if (expected.validity.rangeUnderflow || expected.validity.rangeOverflow || expected.validity.badInput) {
        Tilvar.showMessage(formMessage, root.getAttribute("data-error-expected-status"), false);
        expected.focus();
        return;
      }
      var body = {
        name: form.elements.name.value,
        url: form.elements.url.value.trim(),
        method: form.elements.method.value,
        interval_sec: toInt(form.elements.interval_sec.value),
        timeout_sec: toInt(form.elements.timeout_sec.value),
        expected_status: toInt(form.elements.expected_status.value),
        follow_redirects: form.elements.follow_redirects.checked
      };
      btn.disabled = true;
      btn.setAttribute("aria-busy", "true");
      var req = editing
        ? Tilvar.api("PUT", "/api/user/monitors/" + encodeURIComponent(editing), body)
        : Tilvar.api("POST", "/api/user/monitors", body);
      req.then(function (env) {
        btn.disabled = false;
        btn.removeAttribute("aria-busy");
        if (!env.success) {
          Tilvar.showMessage(formMessage, env.message, false);
          return;
        }
        if (fromFormAddress) window.location.replace("/user/monitors");
        else window.location.reload();
      });
    });
  }
  root.querySelectorAll("[data-monitor-pause]").forEach(function (b) {
    b.addEventListener("click", function () {
      b.disabled = true;
      Tilvar.api("POST", "/api/user/monitors/" + encodeURIComponent(rowOf(b).getAttribute("data-ref")) + "/pause")
        .then(function (env) {
          b.disabled = false;
          if (env.success) window.location.reload();
          else Tilvar.showMessage(listMessage, env.message, false);
        });
    });
  });
  root.querySelectorAll("[data-monitor-delete]").forEach(function (b) {
    b.addEventListener("click", function () {
      var row = rowOf(b);
      var question = root.getAttribute("data-confirm-delete").replace("%s", row.getAttribute("data-name"));
      if (!window.confirm(question)) return;
      b.disabled = true;
      Tilvar.api("DELETE", "/api/user/monitors/" + encodeURIComponent(row.getAttribute("data-ref")))
        .then(function (env) {
          b.disabled = false;
          if (env.success) window.location.reload();
          else Tilvar.showMessage(listMessage, env.message, false);
        });
    });
  });
  // The sidebar's "add monitor" link is this page with #add: it opens the form on arrival and
  // when clicked on this page. The mark is dropped so that the reload after saving shows the list.
  function openFromHash() {
    if (window.location.hash !== "#add") return;
    history.replaceState(null, "", window.location.pathname + window.location.search);
    open(null);
  }
  window.addEventListener("hashchange", openFromHash);
  openFromHash();
  // /user/monitors/add and /user/monitors/{ref}/edit are this page with the form open. Once
  // the form closes the address becomes the list's, so a reload shows the list.
  var fromFormAddress = false;
  var openForm = root.getAttribute("data-open-form");
  if (openForm === "add" || openForm === "edit") {
    var target = openForm === "edit" ? root.querySelector("[data-edit-monitor]") : null;
    if (openForm === "add" || target) {
      fromFormAddress = true;
      open(target);
      dialog.addEventListener("close", function () {
        if (!fromFormAddress) return;
        fromFormAddress = false;
        history.replaceState(null, "", "/user/monitors");
      });
    }
  }
});
