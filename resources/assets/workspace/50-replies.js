/* Predefined replies: the Replies tab holds the panel, which swaps itself in place on navigation and on its forms
   (asking before a delete); the reply box saves its text as a predefined reply and takes the refreshed picker; a
   reply picked from the picker goes into the draft at the cursor. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  if (!agent) return;
  function send(page, form) {
    return agent.request(page, form).then(function (r) {
      if (!r.ok) throw new Error("status " + r.status);
      return r.text();
    });
  }
  function swap(panel, html) {
    var box = document.createElement("div");
    box.innerHTML = html;
    var next = box.firstElementChild;
    if (next) panel.replaceWith(next);
  }
  var section = agent.addSection("replies", "Replies"), tab = section && section.tab, view = section && section.view;
  if (section) {
    /* Loaded fresh each time: a reply saved from a ticket shows at once. */
    tab.addEventListener("click", function () { agent.load("58", view); });
  }
  /* The picker: arrow keys only browse (a closed select changes on each key), Enter or a mouse pick inserts. */
  function insertPredefined(select) {
    var option = select.options[select.selectedIndex];
    var text = option && option.value ? option.getAttribute("data-body") : null;
    select.selectedIndex = 0;
    var composer = select.closest("[data-omqid]");
    var area = composer && composer.querySelector("[data-ombody]");
    if (!text || !area) return;
    var start = area.selectionStart, end = area.selectionEnd;
    area.setRangeText(text, start, end, "end");
    area.dispatchEvent(new Event("input", { bubbles: true }));
    area.focus();
  }
  var browseKeys = { ArrowUp: 1, ArrowDown: 1, Home: 1, End: 1, PageUp: 1, PageDown: 1 };
  document.addEventListener("keydown", function (ev) {
    var select = ev.target.closest ? ev.target.closest("[data-omcanned]") : null;
    if (!select) return;
    if (browseKeys[ev.key]) select.setAttribute("data-ombrowse", "1");
    else if (ev.key === "Enter") { ev.preventDefault(); select.removeAttribute("data-ombrowse"); insertPredefined(select); }
  });
  document.addEventListener("mousedown", function (ev) {
    var select = ev.target.closest ? ev.target.closest("[data-omcanned]") : null;
    if (select) select.removeAttribute("data-ombrowse");
  });
  document.addEventListener("change", function (ev) {
    var select = ev.target.closest ? ev.target.closest("[data-omcanned]") : null;
    if (!select || select.hasAttribute("data-ombrowse")) return;
    insertPredefined(select);
  });
  function savePredefined(button) {
    var composer = button.closest("[data-omqid]");
    var box = button.closest("[data-ompredefbox]");
    if (!composer || !box) return;
    var msg = box.querySelector("[data-ompredefmsg]");
    var body = composer.querySelector("[data-ombody]");
    var title = box.querySelector("[data-ompredeftitle]");
    var vis = box.querySelector("[data-ompredefvis]");
    var form = new URLSearchParams();
    form.append("qid", composer.getAttribute("data-omqid"));
    form.append("predeftitle", title ? title.value : "");
    if (body && body.isContentEditable) form.append("predefhtml", body.innerHTML);
    else form.append("predefbody", body ? body.value : "");
    form.append("predefscope", vis ? vis.value : "me");  /* last: a post cut short is refused */
    send("59", form).then(function (text) {
      var lines = text.split("\n");
      if (lines[0] === "OMPREDEF-ERR") { msg.textContent = lines.slice(1).join(" "); return; }
      if (lines[0] !== "OMPREDEF-OK") throw new Error("answer");
      var left = /picturesleftout=(\d+)/.exec(lines[1] || "");
      msg.textContent = "Saved as a predefined reply." +
        (left && +left[1] > 0 ? " " + left[1] + " picture(s) left out - predefined replies keep text only." : "");
      var markup = lines.slice(2).join("\n");
      if (!markup) return;
      var holder = document.createElement("div");
      holder.innerHTML = markup;
      var select = holder.querySelector("[data-omcanned]");
      var old = composer.querySelector("[data-omcanned]");
      if (select && old) old.replaceWith(select);
      else if (select) (composer.querySelector("[data-ompredefpick]") || composer).prepend(select);
      if (title) title.value = "";
    }).catch(function () { msg.textContent = "The reply could not be saved - please try again."; });
  }
  document.addEventListener("click", function (ev) {
    if (!ev.target.closest) return;
    var nav = ev.target.closest("[data-ompredefnav]");
    if (nav) {
      var panel = nav.closest(".om-predef");
      if (!panel) return;
      ev.preventDefault();
      var q = nav.getAttribute("data-ompredefnav");
      send("58" + (q ? "?" + q : "")).then(function (html) { swap(panel, html); });
      return;
    }
    var save = ev.target.closest("[data-ompredefsave]");
    if (save) savePredefined(save);
  });
  document.addEventListener("submit", function (ev) {
    var form = ev.target.closest ? ev.target.closest("form[data-ompredefform]") : null;
    if (!form) return;
    ev.preventDefault();
    var panel = form.closest(".om-predef");
    var data = new URLSearchParams(new FormData(form));
    if (data.get("checkaction") === "delete") {
      var btn = form.querySelector("[data-ompredefconfirm]");
      var shared = btn && btn.getAttribute("data-ompredefshared") === "1";
      var ask = 'Delete the predefined reply "' + (btn ? btn.getAttribute("data-ompredefconfirm") : "") + '"?' +
        (shared ? " It is shared: other agents lose it too." : "");
      if (!window.confirm(ask)) return;
    }
    send("58", data).then(function (html) { if (panel) swap(panel, html); });
  });
  if (tab && window.location.hash === "#replies") tab.click();
})();

