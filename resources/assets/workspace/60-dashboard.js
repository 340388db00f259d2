/* My dashboard (page 48): a tab of its own, loaded fresh each time it is shown; its buttons open tickets
   (handled with the ticket tabs above) or switch to the Tickets or the Reports tab. */
(function () {
  "use strict";
  var section = window.hvAgent && window.hvAgent.addSection("dash", "My dashboard", { first: true, className: "om-dash" });
  if (!section) return;
  var tabs = section.tabs, tab = section.tab, view = section.view;
  tab.addEventListener("click", function () { window.hvAgent.load(48, view); });
  view.addEventListener("click", function (e) {
    var go = e.target.closest("[data-omgoto]");
    if (!go) return;
    var name = { queue: "list", reports: "reports" }[go.getAttribute("data-omgoto")];
    var target = name && tabs.querySelector('[data-omtab="' + name + '"]');
    if (target) target.click();
  });
  if (window.location.hash === "#dashboard") tab.click();
})();
