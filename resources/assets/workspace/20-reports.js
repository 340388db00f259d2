/* The Reports tab (page 49, loaded fresh each time it is shown, in the range last chosen): range, section
   navigation, team toggle, evaluation filters (its CSV and print links are the shell's downloads). */
(function () {
  "use strict";
  var agent = window.hvAgent;
  var section = agent && agent.addSection("reports", "Reports");
  if (!section) return;
  var days = 7, tab = section.tab, view = section.view, all = agent.all;
  function openReports(d) {
    days = d === "30" || d === "90" ? +d : 7;
    return agent.load("49?days=" + days, view);
  }
  tab.addEventListener("click", function () { openReports(String(days)); });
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
  view.addEventListener("click", function (ev) {
    var el = ev.target.closest ? ev.target.closest("[data-omreportdays],[data-rsec],[data-rteam],[data-ageval-dept],[data-ageval-toggle]") : null;
    if (!el) return;
    var root = el.closest(".rp") || view;
    if (el.hasAttribute("data-omreportdays")) {
      openReports(el.getAttribute("data-omreportdays"));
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
    }
  });
  if (window.location.hash.indexOf("#reports") === 0) {
    var m = /days=(\d+)/.exec(window.location.hash);
    days = m && (m[1] === "30" || m[1] === "90") ? +m[1] : 7;
    tab.click();
  }
})();
