// Admin settings pages: the mail preview (a sample alert mail shown in a sandboxed frame)
// and the test mail sent with the SMTP values currently in the form, saved or not.
// Runs after app.js (deferred too, but later in the page) has defined window.Tilvar.
document.addEventListener("DOMContentLoaded", function () {
  "use strict";
  var T = window.Tilvar;
  if (!T) return;

  var preview = document.querySelector("[data-mail-preview]");
  if (preview) {
    var select = preview.querySelector("[data-mail-template]");
    var frame = preview.querySelector("[data-mail-preview-frame]");
    var subject = preview.querySelector("[data-mail-preview-subject]");
    var msg = preview.querySelector("[data-mail-preview-message]");
    // Answers can come back out of order when the sample is switched quickly; only the
    // answer to the newest request may fill the preview.
    var latest = 0, answered = 0;
    var load = function () {
      var type = select ? select.value : "";
      var seq = ++latest;
      T.api("GET", "/admin/api/mail/preview?template=" + encodeURIComponent(type)).then(function (env) {
        preview.setAttribute("data-answers", ++answered);
        if (seq !== latest) return;
        if (!env.success || !env.data) {
          T.showMessage(msg, env.message || "", false);
          return;
        }
        T.showMessage(msg, "", true);
        subject.textContent = env.data.subject || "";
        frame.srcdoc = env.data.html || "";
      });
    };
    var btn = preview.querySelector("[data-mail-preview-load]");
    if (btn) btn.addEventListener("click", load);
    if (select) select.addEventListener("change", load);
    load();
  }

  var test = document.querySelector("[data-mail-test-form]");
  if (test) {
    var send = test.querySelector("[data-mail-test-send]");
    var out = document.querySelector("[data-mail-test-message]");
    send.addEventListener("click", function () {
      var form = document.getElementById("mail-settings-form");
      var val = function (name) {
        var el = form && form.elements.namedItem(name);
        return el ? el.value : "";
      };
      var port = parseInt(val("mail_smtp_port"), 10);
      var body = {
        to: test.querySelector("[data-mail-test-to]").value,
        template: test.querySelector("[data-mail-test-template]").value,
        mail: {
          smtp_host: val("mail_smtp_host"),
          smtp_port: isNaN(port) ? 0 : port,
          smtp_user: val("mail_smtp_user"),
          smtp_pass: val("mail_smtp_pass"),
          from_email: val("mail_from_email"),
          from_name: val("mail_from_name")
        }
      };
      send.disabled = true;
      send.setAttribute("aria-busy", "true");
      T.api("POST", "/admin/api/mail/test", body).then(function (env) {
        send.disabled = false;
        send.removeAttribute("aria-busy");
        var text = env.success ? (env.data && env.data.message) || env.message : env.message;
        T.showMessage(out, text || "", !!env.success);
      });
    });
  }

  // System settings: the logo editors (upload, kind switch, live preview).
  document.querySelectorAll("[data-logo-editor]").forEach(function (ed) {
    var q = function (sel) { return ed.querySelector(sel); };
    var value = q("[data-logo-value]");
    var preview = q("[data-logo-preview]");
    var msg = q("[data-logo-message]");
    var kept = { text: value.getAttribute("data-text") || "", image: value.getAttribute("data-image") || "" };
    var kind = function () {
      var checked = ed.querySelector("[data-logo-type]:checked");
      return checked ? checked.value : "text";
    };
    var hex = function (v) {
      v = (v || "").trim();
      if (v && v.charAt(0) !== "#") v = "#" + v;
      return /^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(v) ? v : "";
    };
    var draw = function () {
      preview.textContent = "";
      if (kind() === "image") {
        if (value.value.trim()) {
          var img = document.createElement("img");
          img.src = value.value.trim();
          img.alt = "";
          preview.appendChild(img);
        }
        return;
      }
      var mark = document.createElement("span");
      mark.className = "brand-mark" + (q("[data-logo-shape]").value === "circle" ? " shape-circle" : "");
      var color = hex(q("[data-logo-icon-color]").value);
      if (color) mark.style.background = color;
      var size = parseInt(q("[data-logo-icon-size]").value, 10);
      if (size >= 16 && size <= 48) {
        mark.style.width = mark.style.height = size + 4 + "px";
        mark.style.fontSize = Math.round(size * 0.7) + "px";
      }
      var icon = document.createElement("i");
      var cls = (q("[data-logo-icon]").value || "").trim().toLowerCase().split(/\s+/).pop();
      icon.className = "bx " + (/^bx[sl]?-[a-z0-9-]+$/.test(cls) ? cls : "bx-pulse");
      icon.setAttribute("aria-hidden", "true");
      mark.appendChild(icon);
      var text = document.createElement("span");
      text.className = "brand-text";
      text.textContent = value.value;
      var tc = hex(q("[data-logo-text-color]").value);
      if (tc) text.style.color = tc;
      var fs = parseInt(q("[data-logo-font-size]").value, 10);
      if (fs >= 12 && fs <= 36) text.style.fontSize = fs + "px";
      preview.appendChild(mark);
      preview.appendChild(text);
    };
    ed.querySelectorAll("[data-logo-type]").forEach(function (radio) {
      // On "input", which comes before the editor's own redraw: the preview must never take
      // the logo text for an image address.
      radio.addEventListener("input", function () {
        // One field holds the text or the address; each kind keeps its own value.
        var other = radio.value === "image" ? "text" : "image";
        kept[other] = value.value;
        value.value = kept[radio.value];
        // A text logo keeps at most 64 characters, an image address 512.
        value.maxLength = radio.value === "image" ? 512 : 64;
        draw();
      });
    });
    ed.addEventListener("input", draw);
    ed.addEventListener("change", draw);
    var upload = q("[data-logo-upload]");
    upload.addEventListener("click", function () {
      var file = q("[data-logo-file]").files[0];
      var fd = new FormData();
      if (file) fd.append("logo", file);
      fd.append("surface", ed.getAttribute("data-surface"));
      upload.disabled = true;
      upload.setAttribute("aria-busy", "true");
      T.api("POST", "/api/admin/logo-upload", fd).then(function (env) {
        upload.disabled = false;
        upload.removeAttribute("aria-busy");
        T.showMessage(msg, env.message || "", !!env.success);
        if (!env.success || !env.data) return;
        var radio = ed.querySelector('[data-logo-type][value="image"]');
        if (radio && !radio.checked) {
          kept.text = value.value;
          radio.checked = true;
          value.maxLength = 512;
        }
        // The same address may name a new file: a query makes the preview load it again.
        value.value = env.data.url;
        kept.image = env.data.url;
        draw();
        var img = preview.querySelector("img");
        if (img) img.src = env.data.url + "?t=" + Date.now();
      });
    });
  });

  // System settings: the browser icon (upload and reset).
  var fav = document.querySelector("[data-favicon]");
  if (fav) {
    var favMsg = fav.querySelector("[data-favicon-message]");
    var favState = fav.querySelector("[data-favicon-state]");
    var shown = function (env) {
      T.showMessage(favMsg, env.message || "", !!env.success);
      if (!env.success || !env.data) return;
      fav.querySelector("[data-favicon-preview]").src = env.data.href;
      favState.textContent = favState.getAttribute(env.data.custom ? "data-custom" : "data-builtin");
      var link = document.querySelector('link[rel="icon"]');
      if (link) {
        link.href = env.data.href;
        link.type = env.data.type;
      }
    };
    var busy = function (btn, on) {
      btn.disabled = on;
      if (on) btn.setAttribute("aria-busy", "true"); else btn.removeAttribute("aria-busy");
    };
    var up = fav.querySelector("[data-favicon-upload]");
    up.addEventListener("click", function () {
      var input = fav.querySelector("[data-favicon-file]");
      var file = input.files[0];
      if (!file) {
        T.showMessage(favMsg, up.getAttribute("data-text-select"), false);
        input.focus();
        return;
      }
      var fd = new FormData();
      fd.append("favicon", file);
      busy(up, true);
      T.api("POST", "/api/admin/favicon", fd).then(function (env) { busy(up, false); shown(env); });
    });
    var reset = fav.querySelector("[data-favicon-reset]");
    reset.addEventListener("click", function () {
      busy(reset, true);
      T.api("POST", "/api/admin/favicon/clear").then(function (env) { busy(reset, false); shown(env); });
    });
  }

  // Custom code: load both pieces, count their bytes, save as JSON through the form script.
  var embed = document.querySelector("[data-site-embed]");
  if (embed) {
    var fields = embed.querySelectorAll("[data-embed-field]");
    var count = function (el) {
      var n = new TextEncoder().encode(el.value.trim()).length;
      var limit = parseInt(el.getAttribute("data-limit"), 10);
      var out = embed.querySelector('[data-embed-count-for="' + el.id + '"]');
      out.textContent = n + " / " + limit;
      out.classList.toggle("over", n > limit);
    };
    fields.forEach(function (el) { el.addEventListener("input", function () { count(el); }); });
    T.api("GET", "/api/admin/site-embed").then(function (env) {
      if (env.success && env.data) {
        fields.forEach(function (el) {
          el.value = env.data[el.name] || "";
          count(el);
        });
        embed.querySelector("[data-embed-save]").disabled = false;
      } else {
        T.showMessage(embed.querySelector("[data-form-message]"), env.message || "", false);
      }
    });
  }

  // System settings: unlinking the administrator's sign-on account.
  var unlink = document.querySelector("[data-oauth-unlink]");
  if (unlink) {
    unlink.addEventListener("click", function () {
      unlink.disabled = true;
      T.api("POST", "/api/user/oauth/unlink").then(function (env) {
        unlink.disabled = false;
        T.showMessage(document.querySelector("[data-oauth-message]"), env.message || "", !!env.success);
        if (env.success) window.location.reload();
      });
    });
  }
});
