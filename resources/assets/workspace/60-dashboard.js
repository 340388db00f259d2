/* My dashboard (page 48): a tab of its own, loaded fresh each time it is shown; its buttons open tickets
   (handled with the ticket tabs above) or switch to the Tickets or the Reports tab. */
(function () {
  "use strict";
  var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views");
  if (!tabs || !views || !window.hvAgent) return;
  var tab = document.createElement("button");
  tab.type = "button";
  tab.className = "om-tab";
  tab.setAttribute("data-omtab", "dash");
  tab.textContent = "My dashboard";
  tabs.insertBefore(tab, tabs.firstChild.nextSibling);
  var view = document.createElement("div");
  view.setAttribute("data-omview", "dash");
  view.className = "om-dash";
  view.hidden = true;
  views.appendChild(view);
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
