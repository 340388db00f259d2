/* Merge or link two tickets (page 41, taction "merge" or "link"). The side panel's "Merge or link with another
   ticket..." button, or dragging one ticket tab onto another, opens the chooser: this ticket is the one the
   button belongs to (or the tab dragged), the other is picked among the open ticket tabs (or is the tab dropped
   on). A merge folds this ticket into the other one, which stays and takes the new subject and the note; the
   chooser says so before the agent confirms. */
(function () {
  "use strict";
  var agent = window.hvAgent, main = document.getElementById("om-main"), tabs = document.getElementById("om-tabs");
  if (!agent || !agent.tickets || !main || !tabs) return;

  function post(form) { return agent.text("41", form); }
  /* The open ticket tabs: id, tag and, once its detail has loaded, the subject. */
  function openTickets() {
    return Array.prototype.map.call(tabs.querySelectorAll("[data-omtickettab]"), function (g) {
      var qid = g.getAttribute("data-omtickettab"), view = agent.tickets.view(qid);
      var h1 = view && view.querySelector(".om-detail h1");
      return { qid: qid, tag: g.querySelector("[data-omtab]").textContent, subject: h1 ? h1.textContent : "" };
    });
  }
  function label(t) { return t.subject ? t.tag + " \u2013 " + t.subject : t.tag; }

  var dialog = document.createElement("dialog");
  dialog.className = "om-dialog";
  dialog.setAttribute("data-ommergedlg", "");
  dialog.setAttribute("aria-labelledby", "om-merge-title");
  dialog.innerHTML =
    '<form method="dialog" class="om-dialog-form" data-ommergeform>' +
    '<h2 id="om-merge-title" class="om-dialog-title">Merge or link with another ticket</h2>' +
    '<p class="om-hint" data-ommergethis></p>' +
    '<fieldset class="om-dialog-kinds"><legend class="om-splitlbl">Action</legend>' +
    '<label class="om-check"><input type="radio" name="omkind" value="merge" data-ommergekind checked> Merge</label> ' +
    '<label class="om-check"><input type="radio" name="omkind" value="link" data-ommergekind> Link</label></fieldset>' +
    '<div class="om-dialog-form" data-ommergepick><label class="om-splitlbl" for="om-merge-other">Other ticket</label>' +
    '<select class="om-select" id="om-merge-other" data-ommergeother></select></div>' +
    '<p class="om-hint" data-ommergenone hidden>Open the other ticket in a tab first, then choose it here.</p>' +
    '<div data-ommergeonly="merge">' +
    '<p class="om-alert om-alert--info" data-ommergerule></p>' +
    '<label class="om-splitlbl" for="om-merge-subject">New subject</label>' +
    '<input type="text" class="om-splitinput" id="om-merge-subject" maxlength="200" data-ommergesubject>' +
    '<label class="om-splitlbl" for="om-merge-note">Merge note</label>' +
    '<textarea class="om-textarea" id="om-merge-note" rows="4" data-ommergenote></textarea></div>' +
    '<div data-ommergeonly="link" hidden>' +
    '<label class="om-splitlbl" for="om-merge-linkname">Link name</label>' +
    '<input type="text" class="om-splitinput" id="om-merge-linkname" maxlength="78" data-ommergelinkname></div>' +
    '<p class="om-composer-msg" role="alert" data-ommergemsg></p>' +
    '<div class="om-splitactions"><button type="button" class="om-btn om-btn--sm om-btn--primary" ' +
    'data-ommergego>Merge</button> <button type="button" class="om-btn om-btn--sm" data-ommergecancel>Cancel</button>' +
    '</div></form>';
  main.appendChild(dialog);
  var q = function (s) { return dialog.querySelector(s); };
  var other = q("[data-ommergeother]"), go = q("[data-ommergego]"), msg = q("[data-ommergemsg]");
  var current = null; /* this ticket: { qid, tag } */

  function kind() { return q("[data-ommergekind]:checked").value; }
  function ticketOf(qid) {
    var found = openTickets().filter(function (t) { return t.qid === qid; })[0];
    return found || { qid: qid, tag: "#" + qid, subject: "" };
  }
  function update() {
    var k = kind();
    dialog.querySelectorAll("[data-ommergeonly]").forEach(function (el) {
      el.hidden = el.getAttribute("data-ommergeonly") !== k;
    });
    go.textContent = k === "merge" ? "Merge" : "Link";
    var target = other.value ? ticketOf(other.value) : null;
    q("[data-ommergerule]").textContent = target
      ? current.tag + " is merged into " + target.tag + ". " + target.tag + " stays open and takes the new " +
        "subject and the note; " + current.tag + " keeps its messages and can no longer be changed. " +
        "Only tickets from the same requester can be merged."
      : "";
    go.disabled = !target;
  }
  function open(qid, otherQid) {
    current = ticketOf(qid);
    q("[data-ommergethis]").textContent = "This ticket: " + label(current);
    while (other.options.length) other.remove(0);
    openTickets().forEach(function (t) { if (t.qid !== qid) other.add(new Option(label(t), t.qid)); });
    if (otherQid) other.value = otherQid;
    q("[data-ommergenone]").hidden = other.options.length > 0;
    q("[data-ommergepick]").hidden = other.options.length === 0;
    q("[data-ommergesubject]").value = "";
    q("[data-ommergenote]").value = "";
    q("[data-ommergelinkname]").value = "";
    msg.textContent = "";
    update();
    if (!dialog.open) dialog.showModal();
    (other.options.length ? other : q("[data-ommergecancel]")).focus();
  }
  function submit() {
    var k = kind(), target = other.value;
    if (!current || !target) return;
    var form = [["qid", current.qid], ["taction", k], ["tvalue", target]];
    if (k === "merge") {
      form.push(["ttext1", q("[data-ommergesubject]").value]);
      form.push(["ttext2", q("[data-ommergenote]").value]);
    } else {
      form.push(["ttext1", q("[data-ommergelinkname]").value]);
    }
    var qid = current.qid;
    go.disabled = true;
    msg.textContent = "";
    post(form).then(function (text) {
      if (text.indexOf("OMACTION-ERR\n") === 0) { msg.textContent = text.slice(13); return; }
      if (text.indexOf("OMAUTH-") === 0) { msg.textContent = "Your session expired - sign in again."; return; }
      dialog.close();
      /* This ticket's tab takes the answer; the other one changed too and is read again. */
      agent.tickets.open(qid, current.tag);
      var view = agent.tickets.view(qid);
      if (view) agent.fill(view, text);
      agent.tickets.refresh(target);
    }).catch(function () { msg.textContent = "The change could not be sent - please try again."; })
      .then(function () { go.disabled = !other.value; });
  }
  dialog.addEventListener("change", update);
  go.addEventListener("click", submit);
  q("[data-ommergecancel]").addEventListener("click", function () { dialog.close(); });
  q("[data-ommergeform]").addEventListener("submit", function (e) { e.preventDefault(); submit(); });

  main.addEventListener("click", function (e) {
    var b = e.target.closest("[data-ommergelink]");
    if (b) open(b.getAttribute("data-qid"), "");
  });

  /* Dragging tab A onto tab B: A is this ticket, B the other. */
  var dragged = "";
  tabs.addEventListener("dragstart", function (e) {
    var g = e.target.closest && e.target.closest("[data-omtickettab]");
    if (!g) return;
    dragged = g.getAttribute("data-omtickettab");
    e.dataTransfer.effectAllowed = "link";
    e.dataTransfer.setData("text/plain", g.querySelector("[data-omtab]").textContent);
  });
  tabs.addEventListener("dragend", function () {
    dragged = "";
    tabs.querySelectorAll(".om-tabgroup--drop").forEach(function (g) { g.classList.remove("om-tabgroup--drop"); });
  });
  function dropTarget(e) {
    var g = e.target.closest && e.target.closest("[data-omtickettab]");
    return g && dragged && g.getAttribute("data-omtickettab") !== dragged ? g : null;
  }
  tabs.addEventListener("dragover", function (e) {
    var g = dropTarget(e);
    if (!g) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "link";
    g.classList.add("om-tabgroup--drop");
  });
  tabs.addEventListener("dragleave", function (e) {
    var g = e.target.closest && e.target.closest("[data-omtickettab]");
    if (g && !g.contains(e.relatedTarget)) g.classList.remove("om-tabgroup--drop");
  });
  tabs.addEventListener("drop", function (e) {
    var g = dropTarget(e);
    if (!g) return;
    e.preventDefault();
    g.classList.remove("om-tabgroup--drop");
    var a = dragged;
    dragged = "";
    open(a, g.getAttribute("data-omtickettab"));
  });
})();
