/* The Tickets section's view of the loaded list: the filter box's words, the filters on the row keys the
   server's rows carry (bucket and state, mine and assignment, department, priority, SLA) and a sort by a
   column head. Nothing here asks the server again; the rows stay as they arrived and are only hidden or put
   in another order. The choices are kept here, so they hold across every poll that replaces the rows. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  var queue = document.getElementById("om-queue");
  var bar = document.querySelector("#om-tickets .om-listbar");
  if (!agent || !queue || !bar) return;
  var filter = bar.querySelector("[data-omfilter]"), count = bar.querySelector("[data-omcount]");

  /* Each filter: the row key(s) it reads and its choices; an empty value lets every row through. */
  var filters = [
    { name: "state", label: "Status", options: [["", "Any status"], ["bucket=open", "Open"],
      ["bucket=pending", "Pending"], ["bucket=resolved", "Resolved or closed"], ["state=resolved", "Resolved"],
      ["state=closed", "Closed"]] },
    { name: "assign", label: "Assigned", options: [["", "Anyone"], ["mine=1", "Me"], ["assign=other", "Other agents"],
      ["assign=none", "Unassigned"]] },
    { name: "dept", label: "Department", options: [["", "All departments"]] },
    { name: "pri", label: "Priority", options: [["", "Any priority"], ["pri=emergency", "Emergency"],
      ["pri=urgent", "Urgent"], ["pri=high", "High"], ["pri=medium", "Medium"], ["pri=low", "Low"],
      ["pri=none", "None"]] },
    { name: "sla", label: "SLA", options: [["", "Any SLA"], ["sla=breached", "Breached"],
      ["sla=due", "Due within a day"], ["sla=ok", "On track"], ["sla=none", "No SLA"]] }
  ];
  var selects = {};
  var box = document.createElement("div");
  box.className = "om-listfilters";
  box.setAttribute("role", "group");
  box.setAttribute("aria-label", "Filter the loaded list");
  filters.forEach(function (f) {
    var select = document.createElement("select");
    select.className = "om-select";
    select.setAttribute("data-omlistfilter", f.name);
    select.setAttribute("aria-label", f.label);
    f.options.forEach(function (o) { select.add(new Option(o[1], o[0])); });
    selects[f.name] = select;
    box.appendChild(select);
  });
  bar.insertBefore(box, count);
  box.addEventListener("change", function () { agent.applyListView(); });

  /* Sort: a button in each column head; the first press takes the column's natural order, the next reverses. */
  var columns = ["ticket", "subject", "requester", "status", "priority", "updated", "sla"];
  var heads = queue.parentNode.querySelectorAll("thead th");
  heads.forEach(function (th, i) {
    var b = document.createElement("button");
    b.type = "button";
    b.className = "om-sortbtn";
    b.setAttribute("data-omsort", columns[i]);
    b.textContent = th.textContent;
    th.textContent = "";
    th.appendChild(b);
    th.setAttribute("aria-sort", columns[i] === "updated" ? "descending" : "none");
  });
  /* Updated is the server's order (newest first); the others start where an agent looks first. */
  var sort = { column: "updated", reversed: false };
  var stateRank = { open: 0, pending: 1, resolved: 2, closed: 3 };
  var priRank = { emergency: 0, urgent: 1, high: 2, medium: 3, low: 4, none: 5 };
  var collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  function cellText(row, i) { var c = row.cells[i]; return c ? c.textContent.trim() : ""; }
  function compare(a, b) {
    var ka, kb;
    switch (sort.column) {
      case "ticket": return collator.compare(a.row.getAttribute("data-qtag") || "", b.row.getAttribute("data-qtag") || "");
      case "subject": return collator.compare(a.row.getAttribute("data-subject") || "", b.row.getAttribute("data-subject") || "");
      case "requester": return collator.compare(cellText(a.row, 2), cellText(b.row, 2));
      case "status":
        ka = stateRank[a.row.getAttribute("data-state")]; kb = stateRank[b.row.getAttribute("data-state")];
        return (ka === undefined ? 9 : ka) - (kb === undefined ? 9 : kb) || collator.compare(cellText(a.row, 3), cellText(b.row, 3));
      case "priority":
        ka = priRank[a.row.getAttribute("data-pri")]; kb = priRank[b.row.getAttribute("data-pri")];
        return (ka === undefined ? 9 : ka) - (kb === undefined ? 9 : kb);
      case "sla":
        return (parseInt(a.row.getAttribute("data-sladue"), 10) || 0) - (parseInt(b.row.getAttribute("data-sladue"), 10) || 0);
    }
    return 0;
  }
  function order(rows) {
    var items = rows.map(function (row, i) { return { row: row, at: i }; });
    items.sort(function (a, b) {
      if (sort.column === "updated") return sort.reversed ? b.at - a.at : a.at - b.at;
      /* Rows without an SLA due time go last either way round. */
      if (sort.column === "sla" && noDue(a) !== noDue(b)) return noDue(a) ? 1 : -1;
      var c = compare(a, b);
      return (sort.reversed ? -c : c) || a.at - b.at;
    });
    return items.map(function (x) { return x.row; });
  }
  function noDue(item) { return !(parseInt(item.row.getAttribute("data-sladue"), 10) > 0); }
  queue.parentNode.querySelector("thead").addEventListener("click", function (e) {
    var b = e.target.closest("[data-omsort]");
    if (!b) return;
    var column = b.getAttribute("data-omsort");
    sort = { column: column, reversed: sort.column === column ? !sort.reversed : false };
    heads.forEach(function (th) {
      var c = th.querySelector("[data-omsort]").getAttribute("data-omsort");
      var down = column === "updated" || column === "priority";
      th.setAttribute("aria-sort", c !== column ? "none" : ((down !== sort.reversed) ? "descending" : "ascending"));
    });
    agent.applyListView();
  });

  var loaded = [];
  var searching = false;
  function serverRows() {
    var now = queue.querySelectorAll("tr[data-qid]");
    if (now.length !== loaded.length || !loaded.every(function (r) { return r.parentNode === queue; }))
      loaded = Array.prototype.slice.call(now);
    return loaded;
  }
  /* The server's order of the rows now loaded, kept aside so a sort can always go back to it. */
  function departments(rows) {
    var select = selects.dept, keep = select.value, seen = {};
    var names = [];
    rows.forEach(function (r) {
      var id = r.getAttribute("data-dept") || "0";
      if (seen[id]) return;
      seen[id] = true;
      names.push([id, r.getAttribute("data-deptname") || ("#" + id)]);
    });
    names.sort(function (a, b) { return collator.compare(a[1], b[1]); });
    if (keep && !seen[keep.slice(5)]) names.push([keep.slice(5), select.selectedOptions[0].text]);
    while (select.options.length > 1) select.remove(1);
    names.forEach(function (n) { select.add(new Option(n[1], "dept=" + n[0])); });
    select.value = keep;
  }
  function passes(row, words) {
    for (var name in selects) {
      var v = selects[name].value;
      if (!v) continue;
      var eq = v.indexOf("=");
      if (row.getAttribute("data-" + v.slice(0, eq)) !== v.slice(eq + 1)) return false;
    }
    var key = row.getAttribute("data-search") || "";
    return words.every(function (w) { return key.indexOf(w) >= 0; });
  }
  agent.applyListView = function (isSearch) {
    if (isSearch !== undefined) searching = !!isSearch;
    var rows = serverRows();
    departments(rows);
    /* A search's answer is already narrowed by the box's text, and matches in messages are not in the keys. */
    var words = searching ? [] : (filter.value || "").toLowerCase().split(/\s+/).filter(Boolean);
    var shown = 0;
    order(rows).forEach(function (row) {
      var ok = passes(row, words);
      row.hidden = !ok;
      if (ok) shown++;
      queue.appendChild(row);
    });
    if (searching) {
      count.textContent = shown + (shown === 1 ? " search result" : " search results") + " for \u201c" +
        filter.value.trim() + "\u201d";
    } else count.textContent = rows.length ? shown + " of " + rows.length : "";
  };
})();
