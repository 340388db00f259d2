/* The Knowledge base tab (page 35): the server renders every view; links, the search box, forms and chevrons
   are handled here. The tab keeps the view the agent left. A resolved ticket's "Draft article with ..." buttons
   ask page 44 for an article drafted by an AI hook and open the draft in this tab's editor. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  var section = agent && agent.addSection("knowledge", "Knowledge base", { html: "<div data-kbpanel></div>" });
  if (!section) return;
  var tab = section.tab, view = section.view;
  var panel = view.firstChild, loaded = false, latest = 0;

  /* Only the answer to the latest request is shown: a quick second click wins over a slow first one. */
  function send(query, body) {
    var mine = ++latest;
    panel.setAttribute("aria-busy", "true");
    return agent.text("35" + (query ? "?" + query : ""), body).then(function (html) {
      if (mine === latest) { panel.innerHTML = html; loaded = true; }
    }).catch(function () {}).then(function () { if (mine === latest) panel.removeAttribute("aria-busy"); });
  }
  function nav(query) { return send(query, null); }
  function post(form) {
    var body = new URLSearchParams();
    Array.prototype.forEach.call(form.elements, function (e) {
      if (!e.name || e.disabled || e.type === "submit" || e.type === "button") return;
      if ((e.type === "checkbox" || e.type === "radio") && !e.checked) return;
      body.append(e.name, e.value);
    });
    return send("", body);
  }
  tab.addEventListener("click", function () { if (!loaded) nav(""); });
  panel.addEventListener("click", function (ev) {
    var chev = ev.target.closest("[data-kbchev]");
    if (chev) {
      ev.preventDefault();
      var group = chev.closest(".kb-catgroup");
      var open = !group.classList.contains("is-expanded");
      group.classList.toggle("is-expanded", open);
      chev.setAttribute("aria-expanded", open ? "true" : "false");
      return;
    }
    var link = ev.target.closest("[data-kbnav]");
    if (link) { ev.preventDefault(); nav(link.getAttribute("data-kbnav")); }
  });
  panel.addEventListener("submit", function (ev) {
    var form = ev.target.closest("form[data-kbform]");
    if (!form) return;
    ev.preventDefault();
    post(form);
  });
  panel.addEventListener("keydown", function (ev) {
    var box = ev.target.closest ? ev.target.closest("[data-kbsearch]") : null;
    if (!box || ev.key !== "Enter") return;
    ev.preventDefault();
    nav(box.value.trim() ? "q=" + encodeURIComponent(box.value) : "");
  });

  /* "OMKB-OK\n<kbid>" or "OMKB-ERR\n<message>"; anything else is an answer the script cannot read. */
  function draftFromTicket(button) {
    var box = button.closest("[data-omkbqid]");
    if (!box) return;
    var cat = box.querySelector("[data-omkbcat]");
    var msg = box.querySelector("[data-omkbmsg]");
    if (!msg) {
      msg = document.createElement("p");
      msg.className = "om-hint";
      msg.setAttribute("data-omkbmsg", "");
      msg.setAttribute("role", "status");
      (button.parentNode || box).appendChild(msg);
    }
    msg.textContent = "";
    msg.classList.remove("om-error");
    var form = new URLSearchParams();
    form.append("qid", box.getAttribute("data-omkbqid"));
    form.append("hookid", button.getAttribute("data-omkbhook"));
    form.append("kbcatid", cat ? cat.value : "0");
    box.querySelectorAll("[data-omkbhook]").forEach(function (b) { b.disabled = true; });
    box.setAttribute("aria-busy", "true");
    agent.text("44", form)
      .then(function (text) {
        var nl = text.indexOf("\n"), head = nl < 0 ? text : text.slice(0, nl), rest = nl < 0 ? "" : text.slice(nl + 1);
        var kbid = head === "OMKB-OK" ? rest.trim() : "";
        if (/^\d+$/.test(kbid)) {
          tab.click();
          return nav("edit=" + kbid);
        }
        msg.textContent = head === "OMKB-ERR" ? rest : "The article could not be drafted.";
        msg.classList.add("om-error");
      }, function (e) {
        if (e && e.signedOut) return;
        msg.textContent = "The article could not be drafted.";
        msg.classList.add("om-error");
      })
      .then(function () {
        box.removeAttribute("aria-busy");
        box.querySelectorAll("[data-omkbhook]").forEach(function (b) { b.disabled = false; });
      });
  }
  document.addEventListener("click", function (ev) {
    var b = ev.target.closest ? ev.target.closest("[data-omkbhook]") : null;
    if (b && !b.disabled) draftFromTicket(b);
  });
})();
