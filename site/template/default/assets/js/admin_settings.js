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
    var load = function () {
      var type = select ? select.value : "";
      T.api("GET", "/admin/api/mail/preview?template=" + encodeURIComponent(type)).then(function (env) {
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
});
