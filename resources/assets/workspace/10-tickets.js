/* The agent workspace's script is this folder's files joined in name order into script.js, one closure a
   section. This one holds the session carrier, the Tickets section (queue rows polled with their
   change signature, SLA chips counted down from the server clock, full-text search; the list's filters and
   sort are 12-list-view.js), ticket tabs holding the detail fragment with their refresh and close buttons,
   the composer preview and plain-text toggles. */
(function () {
  "use strict";
  var body = document.body;
  var headerMode = body && body.getAttribute("data-sessionmode") === "header";

  function sessionHeaders() {
    var ses = headerMode ? sessionStorage.getItem("helvn_ses") : null;
    return ses ? { "X-Helvn-Session": ses } : {};
  }
  function request(page, form) {
    var init = { credentials: "same-origin", headers: sessionHeaders() };
    if (form) { init.method = "POST"; init.body = new URLSearchParams(form); }
    return fetch("/agent/" + page, init).then(function (r) {
      if (r.status === 401) { window.hvAgent.sessionEnded(); throw new Error("signed out"); }
      return r;
    });
  }
  window.hvAgent = {
    sessionHeaders: sessionHeaders,
    /* The target is marked aria-busy while its new content is on the way. */
    load: function (page, target) {
      if (target) target.setAttribute("aria-busy", "true");
      function done() { if (target) target.removeAttribute("aria-busy"); }
      return request(page).then(function (r) { return r.text(); })
        .then(function (html) { if (target) target.innerHTML = html; done(); return html; },
              function (e) { done(); throw e; });
    },
    /* A section's tab beside the others and the view it shows (hidden until its tab is picked); null
       outside the shell. opts: extra (markup after the label), first (right after Tickets), className and
       html of the view. */
    addSection: function (key, label, opts) {
      var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views");
      if (!tabs || !views) return null;
      opts = opts || {};
      var tab = document.createElement("button");
      tab.type = "button";
      tab.className = "om-tab";
      tab.setAttribute("data-omtab", key);
      tab.textContent = label;
      if (opts.extra) tab.insertAdjacentHTML("beforeend", opts.extra);
      if (opts.first) tabs.insertBefore(tab, tabs.firstChild.nextSibling);
      else tabs.appendChild(tab);
      var view = document.createElement("div");
      view.setAttribute("data-omview", key);
      if (opts.className) view.className = opts.className;
      view.hidden = true;
      if (opts.html) view.innerHTML = opts.html;
      views.appendChild(view);
      return { tab: tab, view: view, tabs: tabs };
    },
    all: function (root, sel) { return Array.prototype.slice.call(root.querySelectorAll(sel)); }
  };

  var main = document.getElementById("om-main");
  if (!main) return;
  main.insertAdjacentHTML("beforeend",
    '<nav class="om-tabs" id="om-tabs" role="tablist"><button type="button" class="om-tab om-tab--on" ' +
    'data-omtab="list">Tickets</button></nav>' +
    '<section class="om-tickets" id="om-tickets"><div class="om-listbar"><input class="om-input" type="search" ' +
    'placeholder="Filter, or press Enter to search all text" aria-label="Filter tickets" data-omfilter>' +
    '<span class="om-count" data-omcount></span></div><table class="om-table"><thead><tr><th>Ticket</th>' +
    '<th>Subject</th><th>Requester</th><th>Status</th><th>Priority</th><th>Updated</th><th>SLA</th></tr></thead>' +
    '<tbody id="om-queue"><tr><td colspan="7" class="om-empty">Loading&hellip;</td></tr></tbody></table></section>' +
    '<section id="om-views"></section>');
  var queue = document.getElementById("om-queue");
  var tickets = document.getElementById("om-tickets");
  var views = document.getElementById("om-views");
  var tabs = document.getElementById("om-tabs");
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
      if (html !== null && html !== undefined) { queue.innerHTML = html; applyFilter(); tickChips(); }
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
    if (window.hvAgent.applyListView) window.hvAgent.applyListView(searching);
  }
  filter.addEventListener("input", function () {
    if (!filter.value && searching) { searching = false; sig = ""; poll(); return; }
    applyFilter();
  });
  filter.addEventListener("keydown", function (e) {
    if (e.key !== "Enter" || !filter.value.trim()) return;
    e.preventDefault();
    searching = true;
    request("50?q=" + encodeURIComponent(filter.value.trim())).then(function (r) { return r.text(); })
      .then(function (html) { queue.innerHTML = html; applyFilter(); count.textContent = ""; tickChips(); });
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
      window.hvAgent.load("38?qid=" + qid, view);
    }
    show(qid);
  }
  function refreshTicket(qid) {
    var view = ticketView(qid);
    return view ? window.hvAgent.load("38?qid=" + qid, view) : Promise.resolve();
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
  window.hvAgent.tickets = { open: openTicket, show: show, refresh: refreshTicket, close: closeTicket,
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
