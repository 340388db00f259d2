/* AI drafts (page 42), summaries (43) and the agent's own AI instructions and product brief (60). Whatever an
   AI hook wrote goes in as text (textarea value, textContent); only a rich draft, which the server has already
   sanitised, enters the rich editor as HTML. */
(function () {
  "use strict";
  function post(page, fields) {
    return window.hvAgent.text(page, fields);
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
      if (rich) window.hvAgent.richLines(rich, body);
      else if (area) area.value = body;
      (rich || area).dispatchEvent(new Event("input", { bubbles: true }));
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
