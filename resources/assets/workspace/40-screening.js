/* The Mail screening tab (page 53, loaded fresh each time it is shown): view switch, selection, bulk forms,
   confirmations and posting in place; the result's "Open Tickets" goes to the Tickets tab. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  var section = agent && agent.addSection("screening", "Mail screening");
  if (!section) return;
  var tabs = section.tabs, tab = section.tab, view = section.view, all = agent.all;
  tab.addEventListener("click", function () { agent.load("53", view); });
  view.addEventListener("click", function (ev) {
    var go = ev.target.closest ? ev.target.closest('[data-omgoto="queue"]') : null;
    var list = go && tabs.querySelector('[data-omtab="list"]');
    if (list) list.click();
  });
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
    var host = (root && root.parentNode) || view;
    if (button) button.disabled = true;
    host.setAttribute("aria-busy", "true");
    agent.text("53", new URLSearchParams(new FormData(form)))
      .then(function (html) { if (html) host.innerHTML = html; }, function () { if (button) button.disabled = false; })
      .then(function () { host.removeAttribute("aria-busy"); });
  });
})();
