/* The knowledge-base panel: the server renders every view; links, the search box, forms and chevrons are handled here. */
(function () {
  "use strict";
  function headers(extra) {
    var h = window.hvAgent ? window.hvAgent.sessionHeaders() : {};
    for (var k in extra) h[k] = extra[k];
    return h;
  }
  function show(panel, r) {
    if (r.status === 401) { window.hvAgent.sessionEnded(); return ""; }
    return r.text().then(function (html) { panel.innerHTML = html; return html; });
  }
  function nav(panel, query) {
    return fetch("/agent/35" + (query ? "?" + query : ""), { credentials: "same-origin", headers: headers({}) })
      .then(function (r) { return show(panel, r); });
  }
  function post(panel, form) {
    var body = new URLSearchParams();
    Array.prototype.forEach.call(form.elements, function (e) {
      if (!e.name || e.disabled || e.type === "submit" || e.type === "button") return;
      if ((e.type === "checkbox" || e.type === "radio") && !e.checked) return;
      body.append(e.name, e.value);
    });
    return fetch("/agent/35", {
      method: "POST", credentials: "same-origin",
      headers: headers({ "Content-Type": "application/x-www-form-urlencoded" }), body: body.toString()
    }).then(function (r) { return show(panel, r); });
  }
  function attach(panel) {
    if (panel.getAttribute("data-kbready")) return;
    panel.setAttribute("data-kbready", "1");
    panel.addEventListener("click", function (ev) {
      var chev = ev.target.closest("[data-kbchev]");
      if (chev && panel.contains(chev)) {
        ev.preventDefault();
        var group = chev.closest(".kb-catgroup");
        var open = !group.classList.contains("is-expanded");
        group.classList.toggle("is-expanded", open);
        chev.setAttribute("aria-expanded", open ? "true" : "false");
        return;
      }
      var link = ev.target.closest("[data-kbnav]");
      if (link && panel.contains(link)) { ev.preventDefault(); nav(panel, link.getAttribute("data-kbnav")); }
    });
    panel.addEventListener("submit", function (ev) {
      var form = ev.target.closest("form[data-kbform]");
      if (!form) return;
      ev.preventDefault();
      post(panel, form);
    });
    panel.addEventListener("keydown", function (ev) {
      var box = ev.target.closest ? ev.target.closest("[data-kbsearch]") : null;
      if (!box || ev.key !== "Enter") return;
      ev.preventDefault();
      nav(panel, box.value.trim() ? "q=" + encodeURIComponent(box.value) : "");
    });
  }
  window.hvKnowledge = { open: function (panel, query) { attach(panel); return nav(panel, query || ""); } };
  var panels = document.querySelectorAll("[data-kbpanel]");
  for (var i = 0; i < panels.length; i++) window.hvKnowledge.open(panels[i]);
})();
