/* script.js - the agent workspace: the session carrier, the Tickets section (queue rows polled with their
   change signature, SLA chips counted down from the server clock, the filter and full-text search), ticket
   tabs holding the detail fragment, the composer preview and plain-text toggles. */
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
      if (r.status === 401) { window.location.assign("/agent/"); throw new Error("signed out"); }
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
    }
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

  function applyFilter() {
    var words = (filter.value || "").toLowerCase().split(/\s+/).filter(Boolean);
    var shown = 0, rows = queue.querySelectorAll("tr[data-qid]");
    rows.forEach(function (row) {
      var key = row.getAttribute("data-search") || "";
      var ok = words.every(function (w) { return key.indexOf(w) >= 0; });
      row.hidden = !ok;
      if (ok) shown++;
    });
    count.textContent = rows.length ? shown + " of " + rows.length : "";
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
      .then(function (html) { queue.innerHTML = html; count.textContent = ""; tickChips(); });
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
  function openTicket(qid, tag) {
    if (!/^\d+$/.test(qid)) return;
    if (!views.querySelector('[data-omview="' + qid + '"]')) {
      var tab = document.createElement("button");
      tab.type = "button";
      tab.className = "om-tab";
      tab.setAttribute("data-omtab", qid);
      tab.textContent = tag || ("#" + qid);
      tabs.appendChild(tab);
      var view = document.createElement("div");
      view.className = "om-ticketview";
      view.setAttribute("data-omview", qid);
      views.appendChild(view);
      window.hvAgent.load("38?qid=" + qid, view);
    }
    show(qid);
  }
  tabs.addEventListener("click", function (e) {
    var t = e.target.closest("[data-omtab]");
    if (t) show(t.getAttribute("data-omtab"));
  });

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
/* The knowledge-base panel: the server renders every view; links, the search box, forms and chevrons are handled here. */
(function () {
  "use strict";
  function headers(extra) {
    var h = window.hvAgent ? window.hvAgent.sessionHeaders() : {};
    for (var k in extra) h[k] = extra[k];
    return h;
  }
  function show(panel, r) {
    if (r.status === 401) { window.location.assign("/agent/"); return ""; }
    return r.text().then(function (html) { panel.innerHTML = html; return html; });
  }
  function nav(panel, query) {
    return fetch("/agent/35" + (query ? "?" + query : ""), { credentials: "same-origin", headers: headers({}) })
      .then(function (r) { return show(panel, r); });
  }
  function post(panel, form) {
    var body = new URLSearchParams();
    Array.prototype.forEach.call(form.elements, function (e) {
      if (!e.name || e.disabled || e.type === "submit" || e.type === "button") return;
      if ((e.type === "checkbox" || e.type === "radio") && !e.checked) return;
      body.append(e.name, e.value);
    });
    return fetch("/agent/35", {
      method: "POST", credentials: "same-origin",
      headers: headers({ "Content-Type": "application/x-www-form-urlencoded" }), body: body.toString()
    }).then(function (r) { return show(panel, r); });
  }
  function attach(panel) {
    if (panel.getAttribute("data-kbready")) return;
    panel.setAttribute("data-kbready", "1");
    panel.addEventListener("click", function (ev) {
      var chev = ev.target.closest("[data-kbchev]");
      if (chev && panel.contains(chev)) {
        ev.preventDefault();
        var group = chev.closest(".kb-catgroup");
        var open = !group.classList.contains("is-expanded");
        group.classList.toggle("is-expanded", open);
        chev.setAttribute("aria-expanded", open ? "true" : "false");
        return;
      }
      var link = ev.target.closest("[data-kbnav]");
      if (link && panel.contains(link)) { ev.preventDefault(); nav(panel, link.getAttribute("data-kbnav")); }
    });
    panel.addEventListener("submit", function (ev) {
      var form = ev.target.closest("form[data-kbform]");
      if (!form) return;
      ev.preventDefault();
      post(panel, form);
    });
    panel.addEventListener("keydown", function (ev) {
      var box = ev.target.closest ? ev.target.closest("[data-kbsearch]") : null;
      if (!box || ev.key !== "Enter") return;
      ev.preventDefault();
      nav(panel, box.value.trim() ? "q=" + encodeURIComponent(box.value) : "");
    });
  }
  window.hvKnowledge = { open: function (panel, query) { attach(panel); return nav(panel, query || ""); } };
  var panels = document.querySelectorAll("[data-kbpanel]");
  for (var i = 0; i < panels.length; i++) window.hvKnowledge.open(panels[i]);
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
/* Predefined replies: the Replies tab holds the panel, which swaps itself in place on navigation and on its forms
   (asking before a delete); the reply box saves its text as a predefined reply and takes the refreshed picker; a
   reply picked from the picker goes into the draft at the cursor. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  if (!agent) return;
  function send(page, form) {
    var init = { credentials: "same-origin", headers: agent.sessionHeaders() };
    if (form) { init.method = "POST"; init.body = form; }
    return fetch("/agent/" + page, init).then(function (r) {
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
  var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views"), tab = null, view = null;
  if (tabs && views) {
    tab = document.createElement("button");
    tab.type = "button";
    tab.className = "om-tab";
    tab.setAttribute("data-omtab", "replies");
    tab.textContent = "Replies";
    tabs.appendChild(tab);
    view = document.createElement("div");
    view.setAttribute("data-omview", "replies");
    view.hidden = true;
    views.appendChild(view);
    /* Loaded fresh each time: a reply saved from a ticket shows at once. */
    tab.addEventListener("click", function () { agent.load("58", view); });
  }
  agent.openPredefined = function (target) {
    if (!target && tab) { tab.click(); return Promise.resolve(); }
    return agent.load("58", target || document.getElementById("om-main"));
  };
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

/* My dashboard (page 48): a tab of its own, loaded fresh each time it is shown; its buttons open tickets
   (handled with the ticket tabs above) or switch to the ticket list or the reports. */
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
    if (go.getAttribute("data-omgoto") === "queue") {
      var list = tabs.querySelector('[data-omtab="list"]');
      if (list) list.click();
    } else if (window.hvAgent.openReports) {
      window.hvAgent.openReports(7);
    }
  });
  if (window.location.hash === "#dashboard") tab.click();
})();
/* AI drafts (page 42), summaries (43) and the agent's own AI instructions and product brief (60). Whatever an
   AI hook wrote goes in as text (textarea value, textContent); only a rich draft, which the server has already
   sanitised, enters the rich editor as HTML. */
(function () {
  "use strict";
  function headers() { return window.hvAgent ? window.hvAgent.sessionHeaders() : {}; }
  function post(page, fields) {
    var body = new URLSearchParams();
    fields.forEach(function (f) { body.append(f[0], f[1]); });
    return fetch("/agent/" + page, { method: "POST", credentials: "same-origin", headers: headers(), body: body })
      .then(function (r) { return r.text(); });
  }
  /* "<CODE>-OK\n<text>" or "<CODE>-ERR\n<message>" */
  function answer(text, code) {
    var nl = text.indexOf("\n"), head = nl < 0 ? text : text.slice(0, nl), rest = nl < 0 ? "" : text.slice(nl + 1);
    return { ok: head === code + "-OK", text: head === code + "-OK" || head === code + "-ERR" ? rest :
      "The answer could not be read - please try again." };
  }
  function say(el, text, isError) {
    if (!el) return;
    el.textContent = text;
    el.classList.toggle("om-error", !!isError);
  }
  function richEditor(composer) {
    var ed = composer.querySelector("[data-omrich]");
    return ed && !ed.hidden && ed.offsetParent !== null ? ed : null;
  }
  var kindNames = { kb: "Article", doc: "Document", ticket: "Resolved ticket" };
  function showSources(composer, block) {
    var box = composer.querySelector("[data-omaisources]");
    if (!box) {
      box = document.createElement("div");
      box.className = "om-aisources";
      box.setAttribute("data-omaisources", "");
      var msg = composer.querySelector("[data-omcomposermsg]");
      composer.insertBefore(box, msg ? msg.nextSibling : null);
    }
    box.textContent = "";
    var lines = block.split("\n").filter(function (l) { return l.length > 0; });
    var meta = lines.shift() || "";
    var note = document.createElement("p");
    note.className = "om-hint";
    note.textContent = meta.indexOf("grounding=on") >= 0 && lines.length ? "Sources used for this draft:" :
      "No reference material was used for this draft.";
    box.appendChild(note);
    if (!lines.length) return;
    var list = document.createElement("ul");
    lines.forEach(function (l) {
      var parts = l.split("\t"), item = document.createElement("li");
      var label = kindNames[parts[0]] || parts[0];
      item.textContent = label + ": " + parts.slice(1).filter(function (p) { return p.length; }).join(" - ");
      list.appendChild(item);
    });
    box.appendChild(list);
  }
  function draft(button) {
    var composer = button.closest(".om-composer");
    if (!composer) return;
    var area = composer.querySelector("[data-ombody]"), msg = composer.querySelector("[data-omcomposermsg]");
    var rich = richEditor(composer);
    button.disabled = true;
    say(msg, "Drafting...", false);
    post(42, [["qid", composer.getAttribute("data-omqid") || ""], ["hookid", button.getAttribute("data-omaihook")],
      ["fmt", rich ? "rich" : "plain"], ["src", "1"]]).then(function (text) {
      var a = answer(text, "OMDRAFT");
      if (!a.ok) { say(msg, a.text || "The hook failed.", true); return; }
      var marker = a.text.indexOf("\n--OMDRAFT-SOURCES--\n");
      var body = marker < 0 ? a.text : a.text.slice(0, marker);
      if (rich) rich.innerHTML = body;
      else if (area) { area.value = body; area.dispatchEvent(new Event("input", { bubbles: true })); }
      say(msg, "Draft inserted - check it before sending.", false);
      if (marker >= 0) showSources(composer, a.text.slice(marker + 21));
    }).catch(function () { say(msg, "The draft could not be requested - please try again.", true); })
      .then(function () { button.disabled = false; });
  }
  function summarize(button) {
    var bar = button.closest(".om-sumbar"), box = bar && bar.querySelector("[data-omsumbox]");
    if (!box) return;
    button.disabled = true;
    box.style.display = "";
    say(box, "Summarizing...", false);
    post(43, [["qid", button.getAttribute("data-qid") || ""], ["hookid", button.getAttribute("data-omsumhook")]])
      .then(function (text) { var a = answer(text, "OMSUM"); say(box, a.text || "The hook failed.", !a.ok); })
      .catch(function () { say(box, "The summary could not be requested - please try again.", true); })
      .then(function () { button.disabled = false; });
  }

  /* The instructions box keeps, per text, the token of what it last loaded: a save or reset names it, so a
     change made in another window is never overwritten unseen. */
  var kinds = {
    ins: { text: "[data-omaiinstext]", state: "[data-omaiinsstate]", msg: "[data-omaiinsmsg]", field: "aiprompt",
      own: "Your own instructions are used for your drafts.", std: "The connection's standard instructions are used." },
    brief: { text: "[data-omaibrieftext]", state: "[data-omaibriefstate]", msg: "[data-omaibriefmsg]",
      field: "aibrief", own: "Your own product brief is used for your drafts.",
      std: "The connection's standard product brief is used." }
  };
  function hookOf(box) {
    var pick = box.querySelector("[data-omaiinshook]");
    if (pick) return pick.value;
    var composer = box.closest(".om-composer"), one = composer && composer.querySelector("[data-omaihook]");
    return one ? one.getAttribute("data-omaihook") : "";
  }
  function statusParts(text) {
    var nl = text.indexOf("\n"), line = nl < 0 ? text : text.slice(0, nl);
    return { words: line.split(" "), text: nl < 0 ? "" : text.slice(nl + 1) };
  }
  function keep(box, field, words, text) {
    var k = kinds[field], area = box.querySelector(k.text);
    box.setAttribute("data-omtok-" + field, words[1] || "");
    box.setAttribute("data-omown-" + field, words[0] === "1" || words[0] === "saved" ? "1" : "0");
    if (area) { area.value = text; area.setAttribute("data-omloaded", text); }
    var own = box.getAttribute("data-omown-" + field) === "1";
    say(box.querySelector(k.state), own ? k.own : k.std, false);
  }
  function load(box, field) {
    var k = kinds[field];
    say(box.querySelector(k.msg), "", false);
    return post(60, [["checkaction", "load"], ["field", field], ["hookid", hookOf(box)]]).then(function (text) {
      var a = answer(text, "OMAIPROMPT");
      if (!a.ok) { say(box.querySelector(k.msg), a.text, true); return; }
      var s = statusParts(a.text);
      keep(box, field, s.words, s.text);
    });
  }
  function change(box, field, action) {
    var k = kinds[field], area = box.querySelector(k.text);
    var fields = [["checkaction", action], ["field", field], ["hookid", hookOf(box)],
      ["exptok", box.getAttribute("data-omtok-" + field) || ""]];
    if (action === "save") { fields.push([k.field, area ? area.value : ""]); fields.push(["end", "1"]); }
    return post(60, fields).then(function (text) {
      var a = answer(text, "OMAIPROMPT");
      if (!a.ok) { say(box.querySelector(k.msg), a.text, true); return; }
      var s = statusParts(a.text);
      keep(box, field, s.words, s.text);
      say(box.querySelector(k.msg), action === "save" ? "Saved." : "Reset to the standard text.", false);
    }).catch(function () { say(box.querySelector(k.msg), "The request failed - please try again.", true); });
  }
  function loadBox(box) {
    load(box, "ins").then(function () { if (box.querySelector("[data-omaibrief]")) return load(box, "brief"); })
      .catch(function () { say(box.querySelector(kinds.ins.msg), "The request failed - please try again.", true); });
  }

  document.addEventListener("toggle", function (e) {
    var box = e.target;
    if (box && box.matches && box.matches("[data-omaiinsbox]") && box.open) loadBox(box);
  }, true);
  document.addEventListener("change", function (e) {
    var pick = e.target.closest && e.target.closest("[data-omaiinshook]");
    if (pick) loadBox(pick.closest("[data-omaiinsbox]"));
  });
  document.addEventListener("click", function (e) {
    var t = e.target.closest ? e.target : null;
    if (!t) return;
    var b = t.closest("[data-omaihook]");
    if (b && !b.disabled) { draft(b); return; }
    b = t.closest("[data-omsumhook]");
    if (b && !b.disabled) { summarize(b); return; }
    var box = t.closest("[data-omaiinsbox]");
    if (!box) return;
    var acts = [["[data-omaiinssave]", "ins", "save"], ["[data-omaiinsreset]", "ins", "reset"],
      ["[data-omaibriefsave]", "brief", "save"], ["[data-omaibriefreset]", "brief", "reset"]];
    for (var i = 0; i < acts.length; i++) {
      if (t.closest(acts[i][0])) { change(box, acts[i][1], acts[i][2]); return; }
    }
    if (t.closest("[data-omaiinscancel]") || t.closest("[data-omaibriefcancel]")) {
      ["ins", "brief"].forEach(function (f) {
        var area = box.querySelector(kinds[f].text);
        if (area) area.value = area.getAttribute("data-omloaded") || "";
      });
      box.open = false;
    }
  });
})();
/* Live chat (page 46): the Chat tab with the online switch, the waiting and own-chat lists (every 4 s while the
   tab is shown), the presence heartbeat (every 20 s) and the open conversation (polled every 3 s). Every answer
   is "CHAT-OK" with data or "CHAT-ERR" and one sentence, which is shown as it stands. */
(function () {
  "use strict";
  var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views");
  var agent = window.hvAgent;
  if (!tabs || !views || !agent) return;
  function chat(form) {
    var headers = agent.sessionHeaders();
    headers["Content-Type"] = "application/x-www-form-urlencoded";
    return fetch("/agent/46", { method: "POST", credentials: "same-origin", headers: headers,
                                body: new URLSearchParams(form).toString() })
      .then(function (r) { return r.text(); })
      .then(function (text) {
        var nl = text.indexOf("\n");
        return { ok: (nl < 0 ? text : text.slice(0, nl)) === "CHAT-OK", data: nl < 0 ? "" : text.slice(nl + 1) };
      });
  }
  var tab = document.createElement("button");
  tab.type = "button";
  tab.className = "om-tab";
  tab.setAttribute("data-omtab", "chat");
  tab.innerHTML = 'Chat <span class="hc-badge" data-chatbadge hidden></span>';
  tabs.appendChild(tab);
  var view = document.createElement("div");
  view.setAttribute("data-omview", "chat");
  view.hidden = true;
  view.innerHTML =
    '<div class="om-chat-panel" data-part="chat-panel"><div class="hc-console"><aside class="hc-side">' +
    '<label class="hc-switch"><input type="checkbox" data-chatonline> <span>Online</span></label>' +
    '<div class="hc-lists" data-chatlists><p class="hc-empty">Loading&hellip;</p></div></aside>' +
    '<section class="hc-conv" data-chatconv hidden><div class="hc-convhead"><span class="hc-convname" ' +
    'data-chatname></span><button type="button" class="om-btn om-btn--sm" data-chatclose>End chat</button></div>' +
    '<div class="hc-thread" data-chatthread aria-live="polite"></div><p class="hc-status" data-chatstatus ' +
    'role="status"></p><form class="hc-compose" data-chatform><textarea class="om-textarea hc-input" ' +
    'data-chatmsg rows="3" aria-label="Reply to the visitor"></textarea><button type="submit" ' +
    'class="om-btn om-btn--primary">Send</button></form></section>' +
    '<p class="hc-pick" data-chatpick>Pick up a waiting visitor, or open one of your chats.</p></div></div>';
  views.appendChild(view);
  var online = view.querySelector("[data-chatonline]"), lists = view.querySelector("[data-chatlists]");
  var conv = view.querySelector("[data-chatconv]"), thread = view.querySelector("[data-chatthread]");
  var status = view.querySelector("[data-chatstatus]"), form = view.querySelector("[data-chatform]");
  var box = view.querySelector("[data-chatmsg]"), badge = tab.querySelector("[data-chatbadge]");
  var pick = view.querySelector("[data-chatpick]"), nameLine = view.querySelector("[data-chatname]");
  online.checked = sessionStorage.getItem("hv_chat_online") === "1";

  function heartbeat() {
    chat({ act: "heartbeat", status: online.checked ? "1" : "2" }).then(function (a) {
      if (!a.ok) return;
      var n = parseInt(a.data, 10) || 0;
      badge.textContent = String(n);
      badge.hidden = n === 0;
    }).catch(function () {});
  }
  function refreshList() {
    chat({ act: "list" }).then(function (a) {
      if (a.ok) lists.innerHTML = a.data; else status.textContent = a.data;
    }).catch(function () {});
  }
  online.addEventListener("change", function () {
    sessionStorage.setItem("hv_chat_online", online.checked ? "1" : "0");
    heartbeat();
  });
  heartbeat();
  setInterval(heartbeat, 20000);
  setInterval(function () { if (!view.hidden) refreshList(); }, 4000);
  tab.addEventListener("click", function () { refreshList(); });

  /* The open conversation: one poll in flight at a time; the cursor is the newest message shown. */
  var open = { sessid: "", cursor: "0", busy: false, leftShown: false, closed: false };
  function poll() {
    if (!open.sessid || open.busy || open.closed) return;
    var sessid = open.sessid;
    open.busy = true;
    chat({ act: "poll", sessid: sessid, since: open.cursor }).then(function (a) {
      if (sessid !== open.sessid) return;
      if (!a.ok) { status.textContent = a.data; return; }
      var nl = a.data.indexOf("\n"), head = (nl < 0 ? a.data : a.data.slice(0, nl)).split("|");
      var rows = nl < 0 ? "" : a.data.slice(nl + 1);
      if (rows) { thread.insertAdjacentHTML("beforeend", rows); thread.scrollTop = thread.scrollHeight; }
      open.cursor = head[0] || open.cursor;
      if (head[1] === "3" && !open.leftShown) {
        open.leftShown = true;
        thread.insertAdjacentHTML("beforeend", '<p class="hc-left">The visitor left the chat.</p>');
        form.hidden = true;
      }
    }).catch(function () {}).then(function () { open.busy = false; });
  }
  setInterval(poll, 3000);
  function openChat(sessid, name) {
    open = { sessid: sessid, cursor: "0", busy: false, leftShown: false, closed: false };
    thread.innerHTML = "";
    status.textContent = "";
    nameLine.textContent = name || "Visitor";
    form.hidden = false;
    conv.hidden = false;
    pick.hidden = true;
    poll();
    box.focus();
  }
  view.addEventListener("click", function (e) {
    var claim = e.target.closest("[data-chatclaim]");
    if (claim) {
      var row = claim.closest(".hc-listrow"), who = row && row.querySelector(".hc-listrow-name");
      var id = claim.getAttribute("data-chatclaim");
      claim.disabled = true;
      chat({ act: "claim", sessid: id }).then(function (a) {
        if (a.ok) openChat(id, who ? who.textContent : ""); else status.textContent = a.data;
        refreshList();
      });
      return;
    }
    var go = e.target.closest("[data-chatopen]");
    if (go) {
      var n = go.querySelector(".hc-listrow-name");
      openChat(go.getAttribute("data-chatopen"), n ? n.textContent : "");
      return;
    }
    if (e.target.closest("[data-chatclose]") && open.sessid) {
      chat({ act: "close", sessid: open.sessid }).then(function (a) {
        if (!a.ok) { status.textContent = a.data; return; }
        open.closed = true;
        form.hidden = true;
        thread.insertAdjacentHTML("beforeend", '<p class="hc-left">You ended the chat.</p>');
        refreshList();
      });
    }
  });
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    var text = box.value;
    if (!text.trim() || !open.sessid) return;
    box.value = "";
    chat({ act: "send", sessid: open.sessid, msg: text }).then(function (a) {
      if (!a.ok) { box.value = text; status.textContent = a.data; return; }
      status.textContent = "";
      poll();
    }).catch(function () { box.value = text; });
  });
  box.addEventListener("keydown", function (e) {
    if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); form.requestSubmit(); }
  });
  if (window.location.hash === "#chat") tab.click();
})();
/* Ticket reply (page 39), assignment (40) and ticket actions (41). The composer's "Formatting" switch puts an
   editable box in place of the Markdown text box; pictures pasted or dropped into it (or picked with Insert
   picture) are sent as files named "hvinline-" + 8 hex + "-" + n + extension and referred to as "cid:" + the name
   without its extension. The rich form ends with "bodyend", so the server can tell a post cut short. An answer is
   either the refreshed ticket detail, which replaces the tab, or "<CODE>-ERR\n<message>". */
(function () {
  "use strict";
  var main = document.getElementById("om-main");
  if (!main || !window.hvAgent) return;
  var EXT = { "image/png": ".png", "image/jpeg": ".jpg", "image/gif": ".gif" };
  var pictures = {}; /* per composer key: cid -> File */

  function randomHex8() {
    var b = new Uint8Array(4), s = "";
    window.crypto.getRandomValues(b);
    for (var i = 0; i < 4; i++) s += (b[i] < 16 ? "0" : "") + b[i].toString(16);
    return s;
  }
  function post(page, body) {
    return fetch("/agent/" + page, { method: "POST", credentials: "same-origin",
      headers: window.hvAgent.sessionHeaders(), body: body }).then(function (r) {
      if (r.status === 401) { window.location.assign("/agent/"); throw new Error("signed out"); }
      return r.text();
    });
  }
  function refusal(text, code) {
    if (text.indexOf(code + "\n") === 0) return text.slice(code.length + 1);
    if (text.indexOf("OMAUTH-") === 0) return "Your session expired - sign in again.";
    return null;
  }
  function say(el, text) {
    if (!el) return;
    el.textContent = text;
    el.classList.toggle("om-error", !!text);
  }
  /* The tab's pane takes the refreshed detail; the split marker opens the new ticket in its own tab. */
  function show(from, html) {
    var pane = from.closest("[data-omview]") || from.closest(".om-detail") || main;
    var holder = document.createElement("div");
    holder.innerHTML = html;
    var split = holder.querySelector("[data-omsplitnew]");
    if (pane.hasAttribute("data-omview")) pane.innerHTML = html;
    else pane.outerHTML = html;
    if (split) {
      var open = document.createElement("span");
      open.hidden = true;
      open.setAttribute("data-omdashopen", "");
      open.setAttribute("data-qid", split.getAttribute("data-qid") || "");
      open.setAttribute("data-qtag", split.getAttribute("data-qtag") || "");
      main.appendChild(open);
      open.click();
      open.remove();
    }
  }
  function messageBox(near) {
    var box = near.parentNode.querySelector(":scope > [data-omactionmsg]");
    if (!box) {
      box = document.createElement("p");
      box.className = "om-composer-msg";
      box.setAttribute("data-omactionmsg", "");
      box.setAttribute("role", "alert");
      near.parentNode.insertBefore(box, near.nextSibling);
    }
    return box;
  }

  /* The rich editor of one composer. */
  function richBox(composer) { return composer.querySelector("[data-omrich]"); }
  function richOn(composer) { var b = richBox(composer); return !!(b && !b.hidden); }
  function setRich(composer, on) {
    var area = composer.querySelector("[data-ombody]"), box = richBox(composer);
    if (on && !box) {
      box = document.createElement("div");
      box.className = "om-textarea om-msg-rich";
      box.contentEditable = "true";
      box.setAttribute("role", "textbox");
      box.setAttribute("aria-multiline", "true");
      box.setAttribute("aria-label", "Reply to the requester");
      box.setAttribute("data-omrich", "");
      box.setAttribute("data-omkey", randomHex8());
      box.setAttribute("data-omcount", "0");
      box.addEventListener("paste", function (e) { takeFiles(box, e, e.clipboardData); });
      box.addEventListener("drop", function (e) { takeFiles(box, e, e.dataTransfer); });
      box.addEventListener("dragover", function (e) { e.preventDefault(); });
      area.parentNode.insertBefore(box, area.nextSibling);
    }
    if (on && area.value && !box.textContent) box.textContent = area.value;
    if (!on && box && !box.hidden) area.value = box.innerText.replace(/\n+$/, "");
    if (box) box.hidden = !on;
    area.hidden = on;
    composer.querySelectorAll("[data-hvedonly]").forEach(function (el) {
      var only = el.getAttribute("data-hvedonly");
      if (only === "rich") el.hidden = !on;
      else if (only === "plain") el.hidden = on;
    });
    var pane = composer.querySelector("[data-ompreviewpane]");
    if (pane) pane.style.display = "none";
    var toggle = composer.querySelector('[data-ommd="richtoggle"]');
    if (toggle) toggle.setAttribute("aria-pressed", on ? "true" : "false");
  }
  function takeFiles(box, event, data) {
    if (!data || !data.files || !data.files.length) return;
    var key = box.getAttribute("data-omkey"), taken = false;
    pictures[key] = pictures[key] || {};
    for (var i = 0; i < data.files.length; i++) {
      var f = data.files[i], ext = EXT[f.type];
      if (!ext) continue;
      taken = true;
      var n = +box.getAttribute("data-omcount") + 1;
      box.setAttribute("data-omcount", String(n));
      var cid = "hvinline-" + key + "-" + n;
      pictures[key][cid] = new File([f], cid + ext, { type: f.type });
      var img = document.createElement("img");
      img.src = URL.createObjectURL(f);
      img.setAttribute("data-hvcid", cid);
      img.alt = f.name || "picture";
      img.style.maxWidth = "100%";
      box.focus();
      var sel = window.getSelection();
      if (sel && sel.rangeCount && box.contains(sel.anchorNode)) {
        var range = sel.getRangeAt(0);
        range.deleteContents();
        range.insertNode(img);
        range.setStartAfter(img);
      } else {
        box.appendChild(img);
      }
    }
    if (taken && event) event.preventDefault();
  }
  function pickPicture(composer) {
    var input = document.createElement("input");
    input.type = "file";
    input.accept = "image/png,image/jpeg,image/gif";
    input.addEventListener("change", function () { takeFiles(richBox(composer), null, input); });
    input.click();
  }
  var commands = { bold: "bold", italic: "italic", underline: "underline", list: "insertUnorderedList",
    olist: "insertOrderedList", clear: "removeFormat" };
  function format(composer, kind) {
    var box = richBox(composer);
    box.focus();
    if (commands[kind]) document.execCommand(commands[kind]);
    else if (kind === "quote") document.execCommand("formatBlock", false, "blockquote");
    else if (kind === "code") document.execCommand("formatBlock", false, "pre");
    else if (kind === "link") {
      var href = window.prompt("Link address (https://...)");
      if (href) document.execCommand("createLink", false, href);
    } else if (kind === "image") pickPicture(composer);
  }

  /* The plain box takes the Markdown of the button around the selection, or before each selected line. */
  var marks = { bold: ["**", "**"], italic: ["*", "*"], code: ["`", "`"], link: ["[", "](https://)"] };
  var prefixes = { list: "- ", olist: "1. ", quote: "> " };
  function markdown(composer, kind) {
    var area = composer.querySelector("[data-ombody]");
    if (!area || (!marks[kind] && !prefixes[kind])) return;
    var a = area.selectionStart, b = area.selectionEnd, v = area.value, mid;
    if (marks[kind]) {
      mid = marks[kind][0] + v.slice(a, b) + marks[kind][1];
    } else {
      a = v.lastIndexOf("\n", a - 1) + 1;
      mid = v.slice(a, b).split("\n").map(function (l) { return prefixes[kind] + l; }).join("\n");
    }
    area.value = v.slice(0, a) + mid + v.slice(b);
    area.focus();
    /* Nothing selected: the caret goes between the marks, ready for the words. */
    var at = marks[kind] && a === b ? a + marks[kind][0].length : a + mid.length;
    area.setSelectionRange(at, at);
  }

  function sendReply(button) {
    var composer = button.closest(".om-composer");
    if (!composer) return;
    var msg = composer.querySelector("[data-omcomposermsg]");
    var note = composer.querySelector("[data-omnote]"), status = composer.querySelector("[data-omstatus]");
    var isNote = note && note.checked ? "1" : "0";
    var body;
    if (richOn(composer)) {
      var box = richBox(composer), copy = box.cloneNode(true), files = [];
      var own = pictures[box.getAttribute("data-omkey")] || {};
      copy.querySelectorAll("img[data-hvcid]").forEach(function (img) {
        var cid = img.getAttribute("data-hvcid");
        img.setAttribute("src", "cid:" + cid);
        img.removeAttribute("data-hvcid");
        if (own[cid] && files.indexOf(own[cid]) < 0) files.push(own[cid]);
      });
      body = new FormData();
      body.append("qid", composer.getAttribute("data-omqid") || "");
      body.append("isnote", isNote);
      body.append("statusid", status ? status.value : "0");
      body.append("bodyhtml", copy.innerHTML);
      files.forEach(function (f) { body.append("file", f, f.name); });
      body.append("bodyend", "1");
    } else {
      var area = composer.querySelector("[data-ombody]");
      body = new URLSearchParams();
      body.append("qid", composer.getAttribute("data-omqid") || "");
      body.append("isnote", isNote);
      body.append("statusid", status ? status.value : "0");
      body.append("body", area ? area.value : "");
    }
    button.disabled = true;
    say(msg, "");
    post(39, body).then(function (text) {
      var why = refusal(text, "OMREPLY-ERR");
      if (why !== null) { say(msg, why); return; }
      show(composer, text);
    }).catch(function () { say(msg, "The reply could not be sent - check the connection and send again."); })
      .then(function () { button.disabled = false; });
  }
  function assign(button) {
    var box = button.closest("[data-omassignqid]");
    if (!box) return;
    var form = new URLSearchParams(), kind = button.getAttribute("data-omassign");
    var pick = box.querySelector("[data-omassignsel]");
    form.append("qid", box.getAttribute("data-omassignqid"));
    form.append("assignaction", kind);
    if (kind === "assign") form.append("tosid", pick ? pick.value : "0");
    post(40, form).then(function (text) {
      var why = refusal(text, "OMASSIGN-ERR");
      if (why !== null) { say(messageBox(box), why); return; }
      show(box, text);
    }).catch(function () { say(messageBox(box), "The assignment could not be sent - please try again."); });
  }
  function act(button) {
    var box = button.closest("[data-omactionqid]");
    if (!box) return;
    var kind = button.getAttribute("data-omaction"), form = new URLSearchParams();
    var pick = box.querySelector("[data-omactionsel]");
    var value = button.getAttribute("data-omactionval") || (pick ? pick.value : "");
    var one = box.querySelector("[data-omtext1]"), two = box.querySelector("[data-omtext2]");
    form.append("qid", box.getAttribute("data-omactionqid"));
    form.append("taction", kind);
    form.append("tvalue", value || "0");
    if (one) form.append("ttext1", one.value);
    if (two) form.append("ttext2", two.value);
    post(41, form).then(function (text) {
      var why = refusal(text, "OMACTION-ERR");
      if (why !== null) { say(messageBox(box), why); return; }
      show(box, text);
    }).catch(function () { say(messageBox(box), "The change could not be sent - please try again."); });
  }

  /* Composers arrive with each detail fragment: offer the Formatting switch where script runs. */
  new MutationObserver(function () {
    main.querySelectorAll('.om-composer [data-ommd="richtoggle"][hidden]').forEach(function (b) { b.hidden = false; });
  }).observe(main, { childList: true, subtree: true });

  main.addEventListener("click", function (e) {
    var send = e.target.closest("[data-omsend]");
    if (send) { sendReply(send); return; }
    var md = e.target.closest("[data-ommd]");
    if (md) {
      var composer = md.closest(".om-composer");
      if (!composer) return;
      var kind = md.getAttribute("data-ommd");
      if (kind === "richtoggle") setRich(composer, !richOn(composer));
      else if (richOn(composer)) format(composer, kind);
      else markdown(composer, kind);
      return;
    }
    var a = e.target.closest("[data-omassign]");
    if (a) { assign(a); return; }
    var t = e.target.closest("[data-omaction]");
    if (t) act(t);
  });
})();
