/* hvchat.js - the visitor's live chat: the launcher and pre-chat form on every portal page and the stand-alone
   widget page. It speaks the chat endpoint's line protocol ("CHAT-OK" with data, or "CHAT-ERR" and one sentence),
   keeps the token, the cursor and the shown rows across page loads, polls every 3 s with at most one poll in
   flight, and stops once the chat has ended. Files go up as multipart forms and come back as POSTs, so the token
   never appears in an address. */
(function () {
  "use strict";
  var overlay = document.getElementById("hcw");
  var startForm = document.getElementById("hcw-pre") || document.getElementById("hcw-start");
  if (!startForm) return;
  var endpoint = (overlay && overlay.getAttribute("data-hcw-endpoint")) || "/?oid=45";
  var box = (overlay && document.getElementById("hcw-window")) || startForm.parentNode;
  var keep = window.sessionStorage;
  var POLL_MS = 3000, FILE_LIMIT = 26214400;
  var chat = { tok: keep.getItem("hvchat_tok") || "", cur: keep.getItem("hvchat_cur") || "0", inFlight: false,
               timer: null, ended: false, ending: false, email: keep.getItem("hvchat_email") || "" };
  var ui = null;

  function esc(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
    });
  }
  function post(fields) {
    var body = new URLSearchParams();
    Object.keys(fields).forEach(function (k) { body.append(k, fields[k]); });
    return fetch(endpoint, { method: "POST", credentials: "same-origin", body: body });
  }
  function postText(fields) {
    return post(fields).then(function (r) { return r.text(); });
  }
  function errorOf(answer) {
    var nl = answer.indexOf("\n");
    return nl >= 0 ? answer.substring(nl + 1) : "Something went wrong. Please try again.";
  }
  function remember() {
    keep.setItem("hvchat_tok", chat.tok);
    keep.setItem("hvchat_cur", chat.cur);
    keep.setItem("hvchat_email", chat.email);
    if (ui) keep.setItem("hvchat_log", ui.log.innerHTML);
  }
  function forget() {
    ["hvchat_tok", "hvchat_cur", "hvchat_email", "hvchat_log"].forEach(function (k) { keep.removeItem(k); });
  }
  function el(tag, cls, html) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (html) e.innerHTML = html;
    return e;
  }

  function buildChat() {
    startForm.hidden = true;
    var log = document.getElementById("hcw-log") || box.appendChild(el("div", "hcw-log"));
    log.id = "hcw-log";
    log.setAttribute("aria-live", "polite");
    var status = box.appendChild(el("p", "hcw-status", "Waiting for an agent&hellip;"));
    status.id = "hcw-status";
    var typing = box.appendChild(el("p", "hcw-typing", "<span></span><span></span><span></span> The assistant is typing"));
    typing.id = "hcw-typing";
    typing.hidden = true;
    var error = box.appendChild(el("p", "hcw-err"));
    error.id = "hcw-err";
    error.hidden = true;
    var form = box.appendChild(el("form", "hcw-compose",
      '<textarea class="hcw-inp" id="hcw-msg" rows="2" maxlength="4000" aria-label="Your message"></textarea>' +
      '<div class="hcw-actions"><label class="hcw-attach">Attach<input type="file" id="hcw-file" hidden></label>' +
      '<button type="button" class="hcw-end" id="hcw-end">End chat</button>' +
      '<button type="submit" class="' + (overlay ? "sv-btn sv-btn--primary" : "hcw-btn") +
      ' hcw-send" id="hcw-send">Send</button></div>'));
    form.id = "hcw-compose";
    var ended = box.appendChild(el("div", "hcw-ended"));
    ended.id = "hcw-ended";
    ended.hidden = true;
    ui = { log: log, status: status, typing: typing, error: error, form: form, ended: ended,
           msg: form.querySelector("#hcw-msg"), file: form.querySelector("#hcw-file") };
    form.addEventListener("submit", function (ev) { ev.preventDefault(); send(); });
    ui.msg.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter" && !ev.shiftKey) { ev.preventDefault(); send(); }
    });
    ui.file.addEventListener("change", upload);
    form.querySelector("#hcw-end").addEventListener("click", end);
    log.addEventListener("click", download);
  }
  function showError(text) {
    ui.error.textContent = text || "";
    ui.error.hidden = !text;
  }
  function showEnded(tag, mailed) {
    chat.ended = true;
    clearTimeout(chat.timer);
    ui.form.hidden = true;
    ui.typing.hidden = true;
    ui.status.hidden = true;
    var html = "<p><strong>This chat has ended.</strong></p>";
    if (tag) html += "<p>Your conversation was saved as ticket <strong>" + esc(tag) + "</strong>.</p>";
    if (mailed && chat.email) html += "<p>A transcript is on its way to " + esc(chat.email) + ".</p>";
    ui.ended.innerHTML = html;
    ui.ended.hidden = false;
    forget();
  }

  function schedule() {
    clearTimeout(chat.timer);
    if (!chat.ended) chat.timer = setTimeout(poll, POLL_MS);
  }
  function poll() {
    if (chat.inFlight || chat.ended || !chat.tok) return;
    chat.inFlight = true;
    postText({ act: "poll", tok: chat.tok, since: chat.cur }).then(function (answer) {
      chat.inFlight = false;
      // A poll that crossed the visitor's own end leaves the ending to its answer,
      // which alone knows whether a transcript was mailed.
      if (chat.ended || chat.ending) return;
      if (answer.indexOf("CHAT-OK\n") !== 0) { showEnded("", false); return; }
      var rest = answer.substring(8), nl = rest.indexOf("\n");
      var head = (nl >= 0 ? rest.substring(0, nl) : rest).split("|"), rows = nl >= 0 ? rest.substring(nl + 1) : "";
      if (rows) {
        ui.log.insertAdjacentHTML("beforeend", rows);
        ui.log.scrollTop = ui.log.scrollHeight;
      }
      chat.cur = head[0] || chat.cur;
      var state = parseInt(head[1], 10), online = head[2] === "1";
      ui.typing.hidden = state !== 4;
      ui.status.textContent = state === 1 ? "Connected" : state === 2 || state === 4 ? "Chatting with our assistant"
        : online ? "Waiting for an agent\u2026" : "No agent is online right now - we will reply by email.";
      remember();
      if (state === 3) showEnded(head[3] || "", false); else schedule();
    }, function () { chat.inFlight = false; schedule(); });
  }

  function start(ev) {
    ev.preventDefault();
    var name = document.getElementById("hcw-name"), email = document.getElementById("hcw-email");
    var dept = document.getElementById("hcw-dept");
    var fields = { act: "start", visname: name ? name.value : "", visemail: email ? email.value : "" };
    if (dept) fields.dept = dept.value;
    postText(fields).then(function (answer) {
      if (answer.indexOf("CHAT-OK\n") !== 0) { startError(errorOf(answer)); return; }
      chat.tok = answer.substring(8);
      chat.cur = "0";
      chat.email = fields.visemail;
      chat.ended = false;
      if (!ui) buildChat();
      remember();
      ui.msg.focus();
      poll();
    });
  }
  function startError(text) {
    var p = document.getElementById("hcw-start-err") || startForm.appendChild(el("p", "hcw-err"));
    p.id = "hcw-start-err";
    p.textContent = text;
  }
  function send() {
    var text = ui.msg.value;
    if (!text.trim()) return;
    ui.msg.value = "";
    showError("");
    postText({ act: "send", tok: chat.tok, msg: text }).then(function (answer) {
      if (answer !== "CHAT-OK") {
        ui.msg.value = text;
        showError(errorOf(answer));
      }
      poll();
    });
  }
  function upload() {
    var file = ui.file.files[0];
    ui.file.value = "";
    if (!file) return;
    if (file.size === 0) { showError("No file was received. Please choose a file and try again."); return; }
    if (file.size > FILE_LIMIT) { showError("That file is too large. The limit is 25 MB per file."); return; }
    showError("");
    var form = new FormData();
    form.append("act", "upload");
    form.append("tok", chat.tok);
    form.append("file", file, file.name);
    fetch(endpoint, { method: "POST", credentials: "same-origin", body: form })
      .then(function (r) { return r.text(); })
      .then(function (answer) {
        if (answer.indexOf("CHAT-OK") !== 0) showError(errorOf(answer));
        poll();
      });
  }
  function download(ev) {
    var chip = ev.target.closest ? ev.target.closest(".hc-file[data-attid]") : null;
    if (!chip || !chat.tok) return;
    post({ act: "filedl", tok: chat.tok, attid: chip.getAttribute("data-attid") }).then(function (r) {
      if (!r.headers.get("Content-Disposition")) { showError("That file is no longer available."); return; }
      return r.blob().then(function (blob) {
        var a = document.createElement("a");
        a.href = URL.createObjectURL(blob);
        a.download = chip.getAttribute("data-attname") || "file";
        document.body.appendChild(a);
        a.click();
        setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
      });
    });
  }
  function end() {
    if (chat.ending || chat.ended) return;
    chat.ending = true;
    var token = chat.tok;
    postText({ act: "end", tok: token }).then(function (answer) {
      chat.ending = false;
      if (answer.indexOf("CHAT-OK\n") !== 0) { showError(errorOf(answer)); schedule(); return; }
      var data = answer.substring(8), bar = data.lastIndexOf("|");
      showEnded(data.substring(0, bar), data.substring(bar + 1) === "1");
    }, function () { chat.ending = false; schedule(); });
  }

  startForm.addEventListener("submit", start);
  var launcher = document.getElementById("hcw-launcher");
  if (launcher && overlay) {
    launcher.addEventListener("click", function () {
      var win = document.getElementById("hcw-window");
      win.hidden = !win.hidden;
      launcher.setAttribute("aria-expanded", win.hidden ? "false" : "true");
      keep.setItem("hvchat_open", win.hidden ? "0" : "1");
    });
  }
  if (chat.tok) {
    buildChat();
    ui.log.innerHTML = keep.getItem("hvchat_log") || "";
    if (overlay && keep.getItem("hvchat_open") === "1") {
      document.getElementById("hcw-window").hidden = false;
      if (launcher) launcher.setAttribute("aria-expanded", "true");
    }
    poll();
  }
})();
