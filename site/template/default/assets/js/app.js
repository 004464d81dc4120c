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
