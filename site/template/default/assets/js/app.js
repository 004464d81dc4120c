// Shared JSON calls and AJAX forms for every page (window.Tilvar).
//   Tilvar.api(method, url, body?) -> Promise of the envelope {success, message, data, redirect, error_code}.
//     body: a plain object is sent as JSON, FormData/URLSearchParams as they are. Never rejects:
//     a network failure or a non-JSON answer resolves to {success:false, message: <request failed text>}
//     (the too-large text for a 413).
//   Tilvar.follow(env): goes to env.redirect or env.data.redirect when present; answers whether it did.
//   Tilvar.showMessage(el, text, ok): fills a message area (role=alert/status) or hides it for "".
//   <form data-ajax-form [data-ajax-json] [data-message="#id"] [data-success-reload]>:
//     submitted with X-Requested-With: XMLHttpRequest; the submit button is busy meanwhile; the
//     envelope's message goes to the message area (the form's [data-form-message] by default);
//     a redirect is followed. Without script the form posts normally.
//     data-ajax-action="/api/..." posts the script's request there instead of the form's action
//     (the action stays the no-script target); data-success-reset clears the form on success;
//     data-success-redirect="/path" goes there on success when the answer names no redirect.
//   <form data-confirm="question">: asked before any submit (AJAX or not); "Cancel" stops it.
//   Tilvar.refreshCaptcha(box): loads a new picture into a [data-captcha] block (image
//     [data-captcha-img], key [data-captcha-key], refresh control [data-captcha-refresh]). A form
//     holding one gets a new picture after every failed AJAX post (each picture allows one attempt).
(function () {
  "use strict";
  var failedText = document.documentElement.getAttribute("data-request-failed") || "Request failed";
  // The server refuses an oversized body before any handler sees it (413, no envelope).
  var tooLargeText = document.documentElement.getAttribute("data-request-too-large") || failedText;
  function api(method, url, body) {
    var opts = {
      method: method || "GET",
      credentials: "same-origin",
      headers: { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" }
    };
    if (body !== undefined && body !== null) {
      if (body instanceof FormData || body instanceof URLSearchParams) {
        opts.body = body;
      } else {
        opts.headers["Content-Type"] = "application/json";
        opts.body = JSON.stringify(body);
      }
    }
    return fetch(url, opts).then(function (res) {
      return res.text().then(function (t) {
        var env;
        try { env = JSON.parse(t); } catch (e) { env = null; }
        if (!env || typeof env !== "object") {
          env = { success: false, message: res.status === 413 ? tooLargeText : failedText };
        }
        env.status = res.status;
        return env;
      });
    }, function () {
      return { success: false, message: failedText, status: 0 };
    });
  }
  function follow(env) {
    var to = env && (env.redirect || (env.data && typeof env.data === "object" && env.data.redirect));
    if (to && typeof to === "string" && to.charAt(0) === "/" && to.charAt(1) !== "/" && to.charAt(1) !== "\\") {
      window.location.assign(to);
      return true;
    }
    return false;
  }
  function showMessage(el, text, ok) {
    if (!el) return;
    el.textContent = text || "";
    el.hidden = !text;
    el.classList.remove("alert-success", "alert-danger");
    if (text) {
      el.classList.add("alert", ok ? "alert-success" : "alert-danger");
      el.setAttribute("role", ok ? "status" : "alert");
    }
  }
  function messageArea(form) {
    var sel = form.getAttribute("data-message");
    return (sel && document.querySelector(sel)) || form.querySelector("[data-form-message]");
  }
  function submitForm(form, submitter) {
    var btn = submitter || form.querySelector("[type=submit]");
    var fd = new FormData(form);
    if (submitter && submitter.name) fd.append(submitter.name, submitter.value);
    var body = fd;
    if (form.hasAttribute("data-ajax-json")) {
      body = {};
      fd.forEach(function (v, k) { body[k] = v; });
    } else {
      body = new URLSearchParams(fd);
    }
    if (btn) { btn.disabled = true; btn.setAttribute("aria-busy", "true"); }
    var method = (form.getAttribute("method") || "POST").toUpperCase();
    var target = form.getAttribute("data-ajax-action") || form.getAttribute("action") || window.location.pathname;
    return api(method, target, body).then(function (env) {
      if (btn) { btn.disabled = false; btn.removeAttribute("aria-busy"); }
      var msg = env.message || (env.data && env.data.message) || "";
      showMessage(messageArea(form), env.success ? msg : (msg || failedText), !!env.success);
      form.dispatchEvent(new CustomEvent("tilvar:done", { detail: env }));
      if (env.success) {
        if (form.hasAttribute("data-success-reset")) form.reset();
        var next = form.getAttribute("data-success-redirect");
        if (!follow(env) && !follow({ redirect: next })) {
          if (form.hasAttribute("data-success-reload")) window.location.reload();
        }
      }
      return env;
    });
  }
  document.addEventListener("submit", function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute("data-confirm")) return;
    if (!window.confirm(form.getAttribute("data-confirm"))) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }, true);
  document.addEventListener("submit", function (e) {
    var form = e.target;
    if (!(form instanceof HTMLFormElement) || !form.hasAttribute("data-ajax-form")) return;
    if (!form.checkValidity()) return;
    e.preventDefault();
    submitForm(form, e.submitter);
  });
  function refreshCaptcha(box) {
    if (!box) return Promise.resolve(null);
    var img = box.querySelector("[data-captcha-img]");
    var key = box.querySelector("[data-captcha-key]");
    var input = box.querySelector("input[name=captcha]");
    return api("GET", "/api/v1/captcha/new").then(function (env) {
      if (env.success && env.data && env.data.image) {
        if (img) img.src = env.data.image;
        if (key) key.value = env.data.key || "";
        if (input) input.value = "";
      } else {
        var form = box.closest("form");
        if (form) showMessage(messageArea(form), env.message || failedText, false);
      }
      return env;
    });
  }
  document.addEventListener("click", function (e) {
    var btn = e.target instanceof Element && e.target.closest("[data-captcha-refresh]");
    if (!btn) return;
    e.preventDefault();
    refreshCaptcha(btn.closest("[data-captcha]"));
  });
  document.addEventListener("tilvar:done", function (e) {
    var form = e.target;
    if (e.detail && e.detail.success) return;
    var box = form && form.querySelector && form.querySelector("[data-captcha]");
    if (box) refreshCaptcha(box);
  }, true);
  // A page drawn without a picture (the limit was reached) tries once more.
  document.querySelectorAll("[data-captcha]").forEach(function (box) {
    var key = box.querySelector("[data-captcha-key]");
    if (key && !key.value) refreshCaptcha(box);
  });
  // Byte counts for people: "512 B", "1.5 MB".
  function formatBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + " B";
    var u = ["KB", "MB", "GB"], i = -1;
    do { n /= 1024; i++; } while (n >= 1024 && i < u.length - 1);
    return n.toFixed(1) + " " + u[i];
  }
  // A Unix time in the page's language (not the browser's), "" for 0.
  function formatTime(s) {
    return s ? new Date(s * 1000).toLocaleString(document.documentElement.lang || undefined) : "";
  }
  window.Tilvar = { api: api, follow: follow, showMessage: showMessage, submitForm: submitForm,
    refreshCaptcha: refreshCaptcha, formatBytes: formatBytes, formatTime: formatTime };
})();

// The admin dashboard's update prompt and hub notices (filled into #admin-update-slot).
// Hub texts are only ever set as text, never as markup.
(function () {
  "use strict";
  var slot = document.getElementById("admin-update-slot");
  if (!slot || !window.Tilvar) return;
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function newer(a, b) {
    var pa = String(a || "").replace(/^[vV]/, "").split(/[-+]/)[0].split(".");
    var pb = String(b || "").replace(/^[vV]/, "").split(/[-+]/)[0].split(".");
    for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
      var x = parseInt(pa[i], 10) || 0, y = parseInt(pb[i], 10) || 0;
      if (x !== y) return x > y;
    }
    return false;
  }
  var t = function (k) { return slot.getAttribute("data-text-" + k) || ""; };
  Tilvar.api("GET", "/admin/version-check").then(function (env) {
    slot.setAttribute("data-update-checked", "");
    var d = env && env.data;
    var latest = d && typeof d === "object" && typeof d.latest === "string" ? d.latest.trim() : "";
    // The check answers a hub it could not reach with no version at all; the notices would
    // only fail too (a 502 the browser reports as an error), so they are asked only after
    // the hub has named a version.
    if (latest) loadNotices();
    else slot.setAttribute("data-notices-checked", "");
    if (!d || typeof d !== "object" || d.suppress_prompt) return;
    var current = d.current || slot.getAttribute("data-current");
    if (!latest || !(d.has_update === true || newer(latest, current))) return;
    var box = el("div", "alert alert-info update-prompt");
    box.setAttribute("role", "status");
    box.setAttribute("data-update-prompt", "");
    box.appendChild(el("strong", "", t("title")));
    box.appendChild(el("p", "", t("body").replace("{latest}", latest).replace("{current}", current || "")));
    var actions = el("div", "update-actions");
    function dismiss(query) {
      return function () {
        box.remove();
        Tilvar.api("GET", "/admin/version-dismiss?" + query);
      };
    }
    var skip = el("button", "btn btn-sm", t("skip"));
    skip.type = "button";
    skip.setAttribute("data-dismiss-version", "");
    skip.addEventListener("click", dismiss("type=version&v=" + encodeURIComponent(latest)));
    var later = el("button", "btn btn-sm", t("later"));
    later.type = "button";
    later.setAttribute("data-dismiss-later", "");
    later.addEventListener("click", dismiss("type=later"));
    actions.appendChild(skip);
    actions.appendChild(later);
    box.appendChild(actions);
    slot.insertBefore(box, slot.firstChild);
  });
  function loadNotices() {
    Tilvar.api("GET", "/admin/notices-proxy").then(function (env) {
      showNotices(env);
      slot.setAttribute("data-notices-checked", "");
    });
  }
  function showNotices(env) {
    var list = env && env.success && env.data;
    if (list && !Array.isArray(list) && Array.isArray(list.items)) list = list.items;
    if (!Array.isArray(list) || !list.length) return;
    var card = el("section", "card notices");
    card.setAttribute("data-notices", "");
    card.appendChild(el("h2", "", t("notices")));
    var ul = el("ul", "notice-list");
    list.slice(0, 20).forEach(function (n) {
      if (!n || typeof n !== "object") return;
      var li = el("li");
      var title = n.title || n.name || "";
      var body = n.content || n.body || n.summary || "";
      if (title) li.appendChild(el("strong", "", title));
      if (body) li.appendChild(el("p", "muted", body));
      if (n.date || n.created_at) li.appendChild(el("small", "muted", n.date || n.created_at));
      ul.appendChild(li);
    });
    card.appendChild(ul);
    slot.appendChild(card);
  }
})();

// Small progressive enhancements; every page works without them.
(function () {
  "use strict";
  function on(sel, ev, fn) {
    document.querySelectorAll(sel).forEach(function (el) { el.addEventListener(ev, fn); });
  }
  // Mobile navigation and sidebars.
  on("[data-toggle-nav]", "click", function () {
    var h = document.querySelector(".site-header");
    if (h) {
      var open = h.classList.toggle("nav-open");
      this.setAttribute("aria-expanded", open ? "true" : "false");
    }
  });
  on("[data-toggle-sidebar]", "click", function () {
    var app = document.querySelector(".app");
    if (app) {
      var open = app.classList.toggle("sidebar-open");
      this.setAttribute("aria-expanded", open ? "true" : "false");
    }
  });
  // One open dropdown at a time; clicking elsewhere closes it.
  document.addEventListener("click", function (e) {
    document.querySelectorAll("details.dropdown[open]").forEach(function (d) {
      if (!d.contains(e.target)) d.removeAttribute("open");
    });
  });
  // Sign-out confirmation.
  var dlg = document.getElementById("logout-modal");
  on("[data-logout]", "click", function (e) {
    if (dlg && typeof dlg.showModal === "function") {
      e.preventDefault();
      dlg.showModal();
    }
  });
  on("[data-close-modal]", "click", function () {
    var d = this.closest("dialog");
    if (d) d.close();
  });
  // Privacy masks: a tap reveals on touch screens.
  on(".tl-privacy", "click", function () { this.classList.toggle("is-revealed"); });
  // Cookie notice.
  var cc = document.getElementById("cookie-consent");
  if (cc) {
    var key = "tl_cookie_consent";
    try {
      if (!localStorage.getItem(key)) cc.hidden = false;
    } catch (err) {
      cc.hidden = false;
    }
    on("[data-cookie-accept]", "click", function () {
      try { localStorage.setItem(key, "1"); } catch (err) { /* private mode */ }
      cc.hidden = true;
    });
  }
})();
