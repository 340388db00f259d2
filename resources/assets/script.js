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
/* The reports panel (page 49): range, section navigation, team toggle, evaluation filters, CSV and print links. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  if (!agent) return;
  function all(root, sel) { return Array.prototype.slice.call(root.querySelectorAll(sel)); }
  function press(buttons, on) {
    buttons.forEach(function (b) { var p = b === on; b.classList.toggle("is-active", p); b.setAttribute("aria-pressed", p ? "true" : "false"); });
  }
  function showSection(root, key) {
    press(all(root, "[data-rsecnav]"), root.querySelector('[data-rsecnav="' + key + '"]'));
    all(root, "[data-rsecpanel]").forEach(function (s) { s.classList.toggle("is-active", s.getAttribute("data-rsecpanel") === key); });
  }
  function filterDept(root, dept) {
    all(root, ".ag-row, .ag-break").forEach(function (row) {
      var depts = (row.getAttribute("data-agdepts") || "").split(" ");
      row.classList.toggle("ag-filtered", dept !== "all" && depts.indexOf(dept) < 0);
    });
  }
  function fetchWithSession(href) {
    return fetch(href, { credentials: "same-origin", headers: agent.sessionHeaders() });
  }
  agent.openReports = function (days, target) {
    var host = target || document.getElementById("om-main");
    return agent.load("49?days=" + (days || 7), host);
  };
  document.addEventListener("click", function (ev) {
    var el = ev.target.closest ? ev.target.closest("[data-omreportdays],[data-rsec],[data-rteam],[data-ageval-dept],[data-ageval-toggle],[data-navauth]") : null;
    if (!el) return;
    var root = el.closest(".rp") || document;
    var host = root.parentNode || document.getElementById("om-main");
    if (el.hasAttribute("data-omreportdays")) {
      agent.openReports(el.getAttribute("data-omreportdays"), host);
    } else if (el.hasAttribute("data-rsec")) {
      showSection(root, el.getAttribute("data-rsec"));
    } else if (el.hasAttribute("data-rteam")) {
      var me = el.getAttribute("data-rteam") === "me";
      press(all(root, "[data-rteam]"), el);
      all(root, "tr.rp-other").forEach(function (r) { r.hidden = me; });
    } else if (el.hasAttribute("data-ageval-dept")) {
      press(all(root, "[data-ageval-dept]"), el);
      filterDept(root, el.getAttribute("data-ageval-dept"));
    } else if (el.hasAttribute("data-ageval-toggle")) {
      var row = el.closest("tr"), next = row && row.nextElementSibling;
      if (next && next.classList.contains("ag-break")) next.classList.toggle("ag-break--hidden");
    } else if (el.hasAttribute("data-navauth")) {
      var href = el.getAttribute("href");
      var headers = agent.sessionHeaders();
      if (el.hasAttribute("data-navdl")) {
        ev.preventDefault();
        fetchWithSession(href).then(function (r) { return r.blob(); }).then(function (blob) {
          var a = document.createElement("a");
          a.href = URL.createObjectURL(blob);
          a.download = el.getAttribute("data-navdl");
          document.body.appendChild(a);
          a.click();
          setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
        });
      } else if (el.hasAttribute("data-navnew") && headers["X-Helvn-Session"]) {
        /* The session travels in a header here, which a new tab cannot send: write the fetched page into it. */
        ev.preventDefault();
        var w = window.open("", "_blank");
        fetchWithSession(href).then(function (r) { return r.text(); }).then(function (html) {
          if (!w) return;
          w.document.open();
          w.document.write(html);
          w.document.close();
        });
      }
    }
  });
  if (window.location.hash.indexOf("#reports") === 0) {
    var m = /days=(\d+)/.exec(window.location.hash);
    agent.openReports(m ? m[1] : 7);
  }
})();
/* The mail screening panel (page 53): view switch, selection, bulk forms, confirmations and posting in place. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  if (!agent) return;
  function all(root, sel) { return Array.prototype.slice.call(root.querySelectorAll(sel)); }
  function visibleChecks(root) {
    return all(root, "[data-mscheck]").filter(function (c) { var v = c.closest("[data-msview]"); return !v || !v.hidden; });
  }
  function refreshSelection(root) {
    var ids = [];
    visibleChecks(root).forEach(function (c) { if (c.checked && ids.indexOf(c.value) < 0) ids.push(c.value); });
    var count = root.querySelector("[data-msselcount]");
    if (count) count.textContent = ids.length + " selected";
    all(root, ".ms-bulkform").forEach(function (f) {
      f.querySelector('[name="msheldids"]').value = ids.join(",");
      var b = f.querySelector("button");
      b.disabled = ids.length === 0;
      if (b.hasAttribute("data-msconfirm")) b.setAttribute("data-msconfirmn", String(ids.length));
    });
  }
  function confirmText(b) {
    var n = parseInt(b.getAttribute("data-msconfirmn") || "1", 10);
    var who = b.getAttribute("data-msconfirmwho");
    if (who && n === 1) return "Delete the email from " + who + "?";
    if (who) return "Delete all " + n + " emails held by " + who + "?";
    return "Delete " + n + " held email" + (n === 1 ? "" : "s") + "?";
  }
  document.addEventListener("click", function (ev) {
    var el = ev.target.closest ? ev.target.closest("[data-msview-btn],[data-msselectall],[data-msclear]") : null;
    if (!el) return;
    var root = el.closest(".ms");
    if (!root) return;
    if (el.hasAttribute("data-msview-btn")) {
      var view = el.getAttribute("data-msview-btn");
      all(root, "[data-msview-btn]").forEach(function (b) { b.setAttribute("aria-pressed", b === el ? "true" : "false"); });
      all(root, "[data-msview]").forEach(function (v) { v.hidden = v.getAttribute("data-msview") !== view; });
      all(root, "[data-mscheck]").forEach(function (c) { c.checked = false; });
    } else if (el.hasAttribute("data-msselectall")) {
      visibleChecks(root).forEach(function (c) { c.checked = true; });
    } else {
      all(root, "[data-mscheck]").forEach(function (c) { c.checked = false; });
    }
    refreshSelection(root);
  });
  document.addEventListener("change", function (ev) {
    if (!ev.target.hasAttribute || !ev.target.hasAttribute("data-mscheck")) return;
    var root = ev.target.closest(".ms");
    if (root) refreshSelection(root);
  });
  document.addEventListener("submit", function (ev) {
    var form = ev.target;
    if (!form.hasAttribute || !form.hasAttribute("data-mailform")) return;
    ev.preventDefault();
    var button = form.querySelector("button");
    if (button && button.hasAttribute("data-msconfirm") && !window.confirm(confirmText(button))) return;
    var root = form.closest(".ms");
    var host = (root && root.parentNode) || document.getElementById("om-main");
    var headers = agent.sessionHeaders();
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    if (button) button.disabled = true;
    fetch("/agent/53", { method: "POST", credentials: "same-origin", headers: headers,
                         body: new URLSearchParams(new FormData(form)).toString() })
      .then(function (r) {
        if (r.status === 401) { window.location.assign("/agent/"); return ""; }
        return r.text();
      })
      .then(function (html) { if (host && html) host.innerHTML = html; });
  });
  agent.openMailScreening = function (target) {
    return agent.load("53", target || document.getElementById("om-main"));
  };
})();
