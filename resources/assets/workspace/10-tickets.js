/* The Tickets section: queue rows polled with their change signature, SLA chips counted down from the server
   clock, full-text search (the list's filters and sort are 12-list-view.js), ticket tabs holding the detail
   fragment with their refresh and close buttons, the composer preview and plain-text toggles. */
(function () {
  "use strict";
  var agent = window.hvAgent, request = agent && agent.request;
  var main = document.getElementById("om-main");
  var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views");
  if (!agent || !main || !tabs || !views) return;
  tabs.insertAdjacentHTML("afterbegin",
    '<button type="button" class="om-tab om-tab--on" data-omtab="list">Tickets</button>');
  views.insertAdjacentHTML("beforebegin",
    '<section class="om-tickets" id="om-tickets"><div class="om-listbar"><input class="om-input om-filterbox" type="search" ' +
    'placeholder="Filter, or press Enter to search all text" aria-label="Filter tickets" data-omfilter>' +
    '<span class="om-count" data-omcount></span></div><table class="om-table"><thead><tr><th>Ticket</th>' +
    '<th>Subject</th><th>Requester</th><th>Status</th><th>Priority</th><th>Updated</th><th>SLA</th></tr></thead>' +
    '<tbody id="om-queue"><tr><td colspan="7" class="om-empty">Loading&hellip;</td></tr></tbody></table></section>');
  var queue = document.getElementById("om-queue");
  var tickets = document.getElementById("om-tickets");
  var filter = main.querySelector("[data-omfilter]");
  var count = main.querySelector("[data-omcount]");

  /* The list: 30 s polls with the last signature (204 = unchanged), 120 s after three failures. */
  var sig = "", failures = 0, clockOffset = 0, searching = false, timer = 0;
  function serverNow() { return Math.floor(Date.now() / 1000) + clockOffset; }
  function schedule() {
    clearTimeout(timer);
    timer = setTimeout(poll, failures >= 3 ? 120000 : 30000);
  }
  function poll() {
    if (searching || tickets.hidden) { schedule(); return; }
    queue.setAttribute("aria-busy", "true");
    request(33 + (sig ? "?sig=" + encodeURIComponent(sig) : "")).then(function (r) {
      var now = parseInt(r.headers.get("X-Hv-Now") || "", 10);
      if (!isNaN(now)) clockOffset = now - Math.floor(Date.now() / 1000);
      if (r.status === 204) { failures = 0; return null; }
      if (!r.ok) throw new Error("status " + r.status);
      sig = r.headers.get("X-Hv-List-Sig") || "";
      failures = 0;
      return r.text();
    }).then(function (html) {
      /* A search sent while this poll was on its way owns the list now. */
      if (html !== null && html !== undefined && !searching) { queue.innerHTML = html; applyFilter(); tickChips(); }
    }).catch(function () { failures++; }).then(function () { queue.removeAttribute("aria-busy"); schedule(); });
  }

  /* SLA chips count down with the server's thresholds, words and rounding. */
  function chipText(due, now) {
    var r = due - now;
    if (r <= 0) return ["om-dsla om-dsla--over", Math.max(1, Math.floor(-r / 60)) + "m over"];
    if (r < 3600) return ["om-dsla om-dsla--risk", Math.floor(r / 60) + "m left"];
    if (r < 86400) {
      var m = Math.floor((r % 3600) / 60);
      return ["om-dsla", Math.floor(r / 3600) + "h " + (m < 10 ? "0" : "") + m + "m"];
    }
    return ["om-dsla", Math.floor(r / 86400) + "d " + Math.floor((r % 86400) / 3600) + "h"];
  }
  function tickChips() {
    var now = serverNow();
    queue.querySelectorAll("tr[data-sladue]").forEach(function (row) {
      var due = parseInt(row.getAttribute("data-sladue"), 10);
      var chip = row.querySelector(".om-dsla");
      if (!chip || !(due > 0)) return;
      var c = chipText(due, now);
      chip.className = c[0];
      chip.textContent = c[1];
      row.setAttribute("data-sla", due <= now ? "breached" : (due - now <= 86399 ? "due" : "ok"));
    });
  }
  setInterval(tickChips, 15000);

  /* The list view (filters, sort, count) lives in its own section; it runs again after every load. */
  function applyFilter() {
    if (agent.applyListView) agent.applyListView(searching);
  }
  /* Editing the box after a search goes back to the polled list, filtered by the new words. */
  var searchSeq = 0;
  filter.addEventListener("input", function () {
    if (searching) { searching = false; searchSeq++; sig = ""; poll(); return; }
    applyFilter();
  });
  filter.addEventListener("keydown", function (e) {
    if (e.key !== "Enter" || !filter.value.trim()) return;
    e.preventDefault();
    searching = true;
    var mine = ++searchSeq;
    queue.setAttribute("aria-busy", "true");
    agent.text("50?q=" + encodeURIComponent(filter.value.trim())).then(function (html) {
      if (mine !== searchSeq) return;
      queue.innerHTML = html;
      applyFilter();
      tickChips();
    }).catch(function () {}).then(function () { if (mine === searchSeq) queue.removeAttribute("aria-busy"); });
  });

  /* Ticket tabs. */
  function show(which) {
    tickets.hidden = which !== "list";
    tabs.querySelectorAll("[data-omtab]").forEach(function (t) {
      t.classList.toggle("om-tab--on", t.getAttribute("data-omtab") === which);
    });
    views.querySelectorAll("[data-omview]").forEach(function (v) { v.hidden = v.getAttribute("data-omview") !== which; });
    if (which === "list") { sig = sig || ""; poll(); }
  }
  /* A ticket tab is its label with a refresh and a close button beside it: a detail that cannot be
     re-read after an action asks for the tab to be reopened. */
  function tabTool(attr, qid, title, glyph, label) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "om-tabtool";
    b.setAttribute(attr, qid);
    b.setAttribute("aria-label", title + " " + label);
    b.title = title;
    b.innerHTML = glyph;
    return b;
  }
  function ticketView(qid) { return views.querySelector('[data-omview="' + qid + '"]'); }
  function openTicket(qid, tag) {
    if (!/^\d+$/.test(qid)) return;
    if (!ticketView(qid)) {
      var group = document.createElement("span");
      group.className = "om-tabgroup";
      group.setAttribute("data-omtickettab", qid);
      var tab = document.createElement("button");
      tab.type = "button";
      tab.className = "om-tab";
      tab.setAttribute("data-omtab", qid);
      tab.textContent = tag || ("#" + qid);
      tab.draggable = true;
      var refresh = tabTool("data-omtabrefresh", qid, "Refresh", "&#8635;", tab.textContent);
      var close = tabTool("data-omtabclose", qid, "Close", "&times;", tab.textContent);
      group.appendChild(tab);
      group.appendChild(refresh);
      group.appendChild(close);
      tabs.appendChild(group);
      var view = document.createElement("div");
      view.className = "om-ticketview";
      view.setAttribute("data-omview", qid);
      views.appendChild(view);
      agent.load("38?qid=" + qid, view).catch(function () {});
    }
    show(qid);
  }
  /* An ended session is the shell's to say; a read that failed leaves the tab as it was. */
  function refreshTicket(qid) {
    var view = ticketView(qid);
    return view ? agent.load("38?qid=" + qid, view).catch(function () {}) : Promise.resolve();
  }
  function closeTicket(qid) {
    var view = ticketView(qid), group = tabs.querySelector('[data-omtickettab="' + qid + '"]');
    var wasShown = view && !view.hidden;
    if (view) view.remove();
    if (group) group.remove();
    if (wasShown) show("list");
  }
  tabs.addEventListener("click", function (e) {
    var r = e.target.closest("[data-omtabrefresh]");
    if (r) { refreshTicket(r.getAttribute("data-omtabrefresh")); return; }
    var c = e.target.closest("[data-omtabclose]");
    if (c) { closeTicket(c.getAttribute("data-omtabclose")); return; }
    var t = e.target.closest("[data-omtab]");
    if (t) show(t.getAttribute("data-omtab"));
  });
  agent.tickets = { open: openTicket, show: show, refresh: refreshTicket, close: closeTicket,
    view: ticketView };

  main.addEventListener("click", function (e) {
    var open = e.target.closest("[data-omdashopen]");
    if (open) { openTicket(open.getAttribute("data-qid"), open.getAttribute("data-qtag")); return; }
    var toggle = e.target.closest("[data-omviewtoggle]");
    if (toggle) {
      var box = toggle.parentNode, frame = box.querySelector(".om-msg-frame"), text = box.querySelector(".om-msg-text");
      var plain = text.style.display === "none";
      text.style.display = plain ? "" : "none";
      if (frame) frame.style.display = plain ? "none" : "";
      toggle.textContent = plain ? "View formatted" : "View plain text";
      return;
    }
    var preview = e.target.closest("[data-ompreview]");
    if (preview) {
      var composer = preview.closest(".om-composer");
      var pane = composer.querySelector("[data-ompreviewpane]");
      var area = composer.querySelector("[data-ombody]");
      if (pane.style.display !== "none") { pane.style.display = "none"; area.hidden = false; return; }
      request(47, { body: area.value }).then(function (r) { return r.text(); }).then(function (html) {
        pane.innerHTML = html;
        pane.style.display = "";
        area.hidden = true;
      });
      return;
    }
  });

  poll();
})();
