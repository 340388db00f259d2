/* utils.js - small helpers shared by the agent workspace and the portal. */
(function (w) {
  "use strict";
  var hv = w.hv || (w.hv = {});
  hv.byId = function (id) { return document.getElementById(id); };
  hv.escapeHtml = function (text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  };
  hv.formBody = function (fields) {
    var parts = [];
    Object.keys(fields).forEach(function (k) {
      parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(fields[k]));
    });
    return parts.join("&");
  };
  hv.post = function (url, fields, headers) {
    var h = { "Content-Type": "application/x-www-form-urlencoded" };
    Object.keys(headers || {}).forEach(function (k) { h[k] = headers[k]; });
    return fetch(url, { method: "POST", credentials: "same-origin", headers: h, body: hv.formBody(fields) })
      .then(function (r) { return r.text().then(function (t) { return { status: r.status, text: t }; }); });
  };
})(window);
