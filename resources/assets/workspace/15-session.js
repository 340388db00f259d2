/* The agent's session in the workspace: the sign-out and change-password controls beside the initials, the
   session's time left (page 51) with a warning and an extension before the limit, the password form of page 52
   (where a must-change answer leads at once), and the end of a session. A session that ends leaves the workspace
   where it is and says so; the reply of every open composer is kept in session storage, per ticket, and put back
   when that ticket's composer shows again after the next sign-in: a plain one as its text, one written with
   Formatting on as its paragraph form, which goes back into the rich box (its pictures cannot be kept). The shell's request helper hands every
   expired-session answer to hvAgent.sessionEnded. */
(function () {
  "use strict";
  var agent = window.hvAgent, body = document.body;
  if (!agent || !body) return;
  var headerMode = agent.headerMode;
  var top = document.querySelector(".om-top"), main = document.getElementById("om-main");
  var nameChip = document.querySelector(".om-top-name");
  var DRAFT = "hv_draft_", WARN_SECS = 300;
  var ended = false, mustChange = body.getAttribute("data-mustchange") === "1";

  var send = agent.request;
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text) e.textContent = text;
    return e;
  }
  function button(text, attr) {
    var b = el("button", "om-btn om-btn--sm", text);
    b.type = "button";
    b.setAttribute(attr, "");
    return b;
  }

  /* The controls beside the initials. */
  var signOutButton = button("Sign out", "data-omsignout"), passwordButton = button("Change password", "data-ompwopen");
  if (top && nameChip) {
    var side = el("div", "om-top-side");
    nameChip.parentNode.insertBefore(side, nameChip);
    side.appendChild(passwordButton);
    side.appendChild(nameChip);
    side.appendChild(signOutButton);
  }
  var bar = el("div", "om-sesbar");
  bar.setAttribute("role", "status");
  bar.setAttribute("data-omsession", "");
  bar.hidden = true;
  var barText = el("span", "om-sesbar-text"), extendButton = button("Stay signed in", "data-omextend");
  bar.appendChild(barText);
  bar.appendChild(extendButton);
  if (main) main.insertBefore(bar, main.firstChild);

  /* Unsent text in a reply box is lost by signing out (it is kept only when the session ends by itself). */
  function unsentText() {
    return Array.prototype.some.call(document.querySelectorAll(".om-composer[data-omqid]"), function (c) {
      return !!composerText(c).trim();
    });
  }
  function signOut() {
    if (unsentText() && !window.confirm("A reply you wrote has not been sent. Sign out and lose its text?")) return;
    signOutButton.disabled = true;
    send(29, {}).then(function (r) {
      if (!r.ok) throw new Error("status " + r.status);
      if (headerMode) agent.keep("helvn_ses", null);
      window.location.assign("/agent/");
    }).catch(function () {
      if (ended) return;
      signOutButton.disabled = false;
      note = "Signing out did not work. Please try again.";
      say(note, false);
    });
  }

  /* Time left: asked at load, every minute and when the limit is reached; the warning shows in its last minutes. */
  var deadline = 0, extensionsLeft = 0, statusTimer = 0, note = "";
  function say(text, withExtend) {
    barText.textContent = text;
    extendButton.hidden = !withExtend;
    bar.hidden = !text;
  }
  function clock(secs) {
    var m = Math.floor(secs / 60), s = secs % 60;
    return m + ":" + (s < 10 ? "0" : "") + s;
  }
  function drawTime() {
    if (ended || !deadline) return;
    var left = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    if (left > WARN_SECS) { say(note, false); return; }
    if (extensionsLeft > 0)
      say("Your session ends in " + clock(left) + ". " + extensionsLeft +
          (extensionsLeft === 1 ? " extension" : " extensions") + " left.", true);
    else
      say("Your session ends in " + clock(left) + " and cannot be extended again. Save your work, then sign in " +
          "again.", false);
  }
  function names(s) {
    if (!headerMode) return;
    if (nameChip) { nameChip.textContent = s.initials || "A"; nameChip.title = s.name || ""; }
    var hello = main && main.querySelector(".om-hello");
    if (hello) hello.textContent = "Hello, " + (s.first || "Agent") + ".";
  }
  function status(extend) {
    clearTimeout(statusTimer);
    extendButton.disabled = extend;
    return send(51, extend ? { act: "extendsession" } : null).then(function (r) {
      if (!r.ok) throw new Error("status " + r.status);
      return r.json();
    }).then(function (s) {
      if (!s.auth || !(s.sessionsecsleft > 0)) { sessionEnded(); return; }
      names(s);
      deadline = Date.now() + s.sessionsecsleft * 1000;
      extensionsLeft = s.sessionextendsleft;
      drawTime();
      statusTimer = setTimeout(status, Math.min(60000, s.sessionsecsleft * 1000 + 1000), false);
    }).catch(function () {
      if (!ended) statusTimer = setTimeout(status, 60000, false);
    }).then(function () { extendButton.disabled = false; });
  }
  setInterval(drawTime, 1000);

  /* The end of a session. A composer's draft: { text } typed in the plain box, or { html, text, pictures }
     with Formatting on (the composer's section reads it; the plain box alone before that section runs). */
  function draftOf(composer) {
    if (agent.composerDraft) return agent.composerDraft(composer);
    var area = composer.querySelector("[data-ombody]");
    return { text: area ? area.value : "", pictures: false };
  }
  function composerText(composer) {
    var d = draftOf(composer);
    return d.pictures ? "picture" : d.text;
  }
  function who() { return nameChip ? nameChip.title : ""; }
  /* Answers whether a reply held pictures, which the next sign-in cannot give back. */
  function keepDrafts() {
    var pictures = false;
    document.querySelectorAll(".om-composer[data-omqid]").forEach(function (composer) {
      var d = draftOf(composer), qid = composer.getAttribute("data-omqid");
      pictures = pictures || d.pictures;
      if (!d.text.trim() || !/^\d+$/.test(qid)) return;
      var kept = { who: who(), text: d.text };
      if (d.html !== undefined) kept.html = d.html;
      agent.keep(DRAFT + qid, JSON.stringify(kept));
    });
    return pictures;
  }
  function sessionEnded() {
    if (ended) return;
    ended = true;
    clearTimeout(statusTimer);
    var pictures = keepDrafts();
    closePassword();
    signOutButton.disabled = passwordButton.disabled = true;
    say("Your session has ended. Sign in again to go on working; the text of each open reply is kept and comes " +
        "back when you open its ticket again." + (pictures ? " Pictures need to be added again." : ""), false);
    var link = el("a", "om-btn om-btn--sm om-btn--primary", "Sign in again");
    link.href = "/agent/";
    link.setAttribute("data-omsignin", "");
    bar.appendChild(link);
    bar.classList.add("om-sesbar--ended");
  }
  var puttingBack = {};
  function putBack(composer) {
    var qid = composer.getAttribute("data-omqid"), area = composer.querySelector("[data-ombody]");
    var kept = qid && !puttingBack[qid] && agent.kept(DRAFT + qid);
    if (!kept || !area || area.value || draftOf(composer).text) return;
    try { kept = JSON.parse(kept); } catch (e) { kept = null; }
    if (!kept || kept.who !== who()) return;
    if (typeof kept.html !== "string" || !agent.putRichDraft) {
      area.value = kept.text;
      agent.keep(DRAFT + qid, null);
      return;
    }
    /* Kept until it is back in the box: a failed request leaves it for the ticket's next showing. */
    puttingBack[qid] = true;
    agent.putRichDraft(composer, kept.html).then(function (done) {
      delete puttingBack[qid];
      if (done) agent.keep(DRAFT + qid, null);
    });
  }

  /* The password form (page 52) in a dialog over the workspace. */
  var overlay = null, dialog = null;
  function closePassword() { if (overlay) overlay.hidden = true; }
  function showAnswer(text) {
    if (text.indexOf("OMPW-ERR\n") === 0) { sessionEnded(); return; }
    dialog.innerHTML = text;
    dialog.removeAttribute("aria-busy");
    var first = dialog.querySelector("input, [data-pwcontinue]");
    if (first) first.focus();
  }
  function openPassword() {
    if (ended) return;
    if (!overlay) {
      overlay = el("div", "om-overlay");
      dialog = el("div", "om-pwdialog");
      dialog.setAttribute("role", "dialog");
      dialog.setAttribute("aria-modal", "true");
      dialog.setAttribute("aria-label", "Change password");
      overlay.appendChild(dialog);
      body.appendChild(overlay);
      dialog.addEventListener("submit", function (e) {
        var form = e.target.closest("[data-pwform]");
        if (!form) return;
        e.preventDefault();
        var fields = {};
        new FormData(form).forEach(function (v, k) { fields[k] = v; });
        dialog.setAttribute("aria-busy", "true");
        send(52, fields).then(function (r) { return r.text(); }).then(showAnswer, function () {
          dialog.removeAttribute("aria-busy");
        });
      });
      dialog.addEventListener("click", function (e) {
        if (e.target.closest("[data-pwcancel]")) { closePassword(); return; }
        if (!e.target.closest("[data-pwcontinue]")) return;
        closePassword();
        /* The sections were refused while the change was due: the shell starts afresh in the same session. */
        if (mustChange) window.location.reload();
      });
    }
    if (!overlay.hidden && dialog.querySelector("[data-pwform]")) return;
    overlay.hidden = false;
    dialog.setAttribute("aria-busy", "true");
    send(52).then(function (r) { return r.text(); }).then(showAnswer, function () {
      dialog.removeAttribute("aria-busy");
    });
  }

  signOutButton.addEventListener("click", signOut);
  passwordButton.addEventListener("click", openPassword);
  extendButton.addEventListener("click", function () { status(true); });

  /* A must-change answer anywhere leads to the form; a composer that shows takes back its kept text. */
  function scan(node) {
    if (node.nodeType !== 1) return;
    if (node.matches("[data-mustchange=\"1\"]") || node.querySelector("[data-mustchange=\"1\"]")) {
      mustChange = true;
      openPassword();
    }
    if (node.matches(".om-composer[data-omqid]")) putBack(node);
    node.querySelectorAll(".om-composer[data-omqid]").forEach(putBack);
  }
  new MutationObserver(function (changes) {
    changes.forEach(function (c) { c.addedNodes.forEach(scan); });
  }).observe(main || body, { childList: true, subtree: true });
  if (main) scan(main);

  agent.sessionEnded = sessionEnded;
  if (mustChange) openPassword();
  status(false);
})();
