/* Live chat (page 46): the Chat tab with the online switch, the waiting and own-chat lists (every 4 s while the
   tab is shown), the presence heartbeat (every 20 s) and the open conversation (polled every 3 s). Every answer
   is "CHAT-OK" with data or "CHAT-ERR" and one sentence, which is shown as it stands. */
(function () {
  "use strict";
  var agent = window.hvAgent;
  if (!agent) return;
  function chat(form) {
    return agent.text("46", form)
      .then(function (text) {
        var nl = text.indexOf("\n");
        var a = { ok: (nl < 0 ? text : text.slice(0, nl)) === "CHAT-OK", data: nl < 0 ? "" : text.slice(nl + 1) };
        if (!a.ok && a.data === "Session expired.") agent.sessionEnded();
        return a;
      });
  }
  var section = agent.addSection("chat", "Chat", { extra: ' <span class="hc-badge" data-chatbadge hidden></span>', html:
    '<div class="om-chat-panel" data-part="chat-panel"><div class="hc-console"><aside class="hc-side">' +
    '<label class="hc-switch"><input type="checkbox" data-chatonline> <span>Online</span></label>' +
    '<div class="hc-lists" data-chatlists><p class="hc-empty">Loading&hellip;</p></div></aside>' +
    '<section class="hc-conv" data-chatconv hidden><div class="hc-convhead"><span class="hc-convname" ' +
    'data-chatname></span><button type="button" class="om-btn om-btn--sm" data-chatclose>End chat</button></div>' +
    '<div class="hc-thread" data-chatthread aria-live="polite"></div><p class="hc-status" data-chatstatus ' +
    'role="status"></p><form class="hc-compose" data-chatform><textarea class="om-textarea hc-input" ' +
    'data-chatmsg rows="3" aria-label="Reply to the visitor"></textarea><button type="submit" ' +
    'class="om-btn om-btn--primary">Send</button></form></section>' +
    '<p class="hc-pick" data-chatpick>Pick up a waiting visitor, or open one of your chats.</p></div></div>' });
  if (!section) return;
  var tab = section.tab, view = section.view;
  var online = view.querySelector("[data-chatonline]"), lists = view.querySelector("[data-chatlists]");
  var conv = view.querySelector("[data-chatconv]"), thread = view.querySelector("[data-chatthread]");
  var status = view.querySelector("[data-chatstatus]"), form = view.querySelector("[data-chatform]");
  var box = view.querySelector("[data-chatmsg]"), badge = tab.querySelector("[data-chatbadge]");
  var pick = view.querySelector("[data-chatpick]"), nameLine = view.querySelector("[data-chatname]");
  var endButton = view.querySelector("[data-chatclose]");
  online.checked = agent.kept("hv_chat_online") === "1";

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
    agent.keep("hv_chat_online", online.checked ? "1" : "0");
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
        endButton.hidden = true;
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
    endButton.hidden = false;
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
        endButton.hidden = true;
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
