/* script.js - the agent workspace shell: the session carrier and the panels load from here. */
(function () {
  "use strict";
  var body = document.body;
  var headerMode = body && body.getAttribute("data-sessionmode") === "header";
  window.hvAgent = {
    sessionHeaders: function () {
      var ses = headerMode ? sessionStorage.getItem("helvn_ses") : null;
      return ses ? { "X-Helvn-Session": ses } : {};
    },
    load: function (page, target) {
      return fetch("/agent/" + page, { credentials: "same-origin", headers: this.sessionHeaders() })
        .then(function (r) {
          if (r.status === 401) { window.location.assign("/agent/"); return ""; }
          return r.text();
        })
        .then(function (html) { if (target) target.innerHTML = html; return html; });
    }
  };
})();
