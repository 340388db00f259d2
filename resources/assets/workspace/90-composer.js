/* Ticket reply (page 39), assignment (40) and ticket actions (41). The composer's "Formatting" switch puts an
   editable box in place of the Markdown text box, made each time from that box's text as the preview (page 47)
   renders it, and switched back through page 47's conversion to Markdown; pictures pasted or dropped into it (or
   picked with Insert picture) are sent as files named "hvinline-" + 8 hex + "-" + n + extension and referred to as
   "cid:" + the name without its extension. The rich form ends with "bodyend", so the server can tell a post cut
   short. An answer is either the refreshed ticket detail, which replaces the tab, or "<CODE>-ERR\n<message>". */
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
  var post = window.hvAgent.text;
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
  function show(from, html, sent) {
    var pane = from.closest("[data-omview]") || from.closest(".om-detail") || main;
    var split = window.hvAgent.parse(html).querySelector("[data-omsplitnew]");
    window.hvAgent.fill(pane, html, !pane.hasAttribute("data-omview"), sent);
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

  /* The rich editor of one composer. It holds lines, as the plain box does: each top-level paragraph (or the
     browser's own div) is one line drawn without a gap, an empty one is a blank line. What is sent or switched
     back is the paragraph form the Markdown preview writes, where a blank line parts two paragraphs. */
  function richBox(composer) { return composer.querySelector("[data-omrich]"); }
  function richOn(composer) { var b = richBox(composer); return !!(b && !b.hidden); }
  function makeRichBox(composer, area) {
    var box = document.createElement("div");
    box.className = "om-textarea om-msg-rich om-richlines";
    box.contentEditable = "true";
    box.setAttribute("role", "textbox");
    box.setAttribute("aria-multiline", "true");
    box.setAttribute("aria-label", "Reply to the requester");
    box.setAttribute("data-omrich", "");
    box.setAttribute("data-omkey", randomHex8());
    box.setAttribute("data-omcount", "0");
    box.hidden = true;
    box.addEventListener("paste", function (e) { takeFiles(box, e, e.clipboardData); });
    box.addEventListener("drop", function (e) { takeFiles(box, e, e.dataTransfer); });
    box.addEventListener("dragover", function (e) { e.preventDefault(); });
    area.parentNode.insertBefore(box, area.nextSibling);
    return box;
  }
  var LINE = { P: 1, DIV: 1 };
  function isBlock(node) {
    return node.nodeType === 1 && /^(P|DIV|UL|OL|BLOCKQUOTE|PRE|H[1-6]|TABLE|HR)$/.test(node.nodeName);
  }
  function emptyLine(nodes) {
    return !nodes.some(function (n) {
      return (n.textContent || "").trim() !== "" || n.nodeName === "IMG" || (n.querySelector && n.querySelector("img"));
    });
  }
  /* The lines of a run of nodes: a br at this level ends a line; a line block is a line (or, holding blocks, a
     run of its own); other blocks stand as they are. The br a browser keeps at a line's end is no line. */
  function collectLines(nodes, out) {
    var current = [];
    function end(force) {
      if (current.length || force) out.push({ nodes: current });
      current = [];
    }
    nodes.forEach(function (n) {
      if (n.nodeName === "BR") { end(true); return; }
      if (LINE[n.nodeName]) {
        end(false);
        var kids = Array.prototype.slice.call(n.childNodes);
        if (kids.some(isBlock)) collectLines(kids, out);
        else {
          var inner = [];
          collectLines(kids, inner);
          if (!inner.length) inner.push({ nodes: [] });
          inner.forEach(function (l) { out.push(l); });
        }
        return;
      }
      if (isBlock(n)) { end(false); out.push({ block: n }); return; }
      if (n.nodeType === 3 && !n.nodeValue.trim() && !current.length) return;
      current.push(n);
    });
    end(false);
    return out;
  }
  /* The paragraph form of the rich box's content: runs of lines become paragraphs joined by br, one blank
     line parts two of them, each further blank line is one br more. */
  function paragraphHtml(root) {
    var lines = collectLines(Array.prototype.slice.call(root.childNodes), []);
    var out = document.createElement("div"), para = null, blanks = 0;
    lines.forEach(function (l) {
      if (l.block) { out.appendChild(l.block.cloneNode(true)); para = null; blanks = 0; return; }
      if (emptyLine(l.nodes)) { if (out.childNodes.length) { para = null; blanks++; } return; }
      if (!para) {
        para = document.createElement("p");
        out.appendChild(para);
        for (; blanks > 1; blanks--) para.appendChild(document.createElement("br"));
      } else para.appendChild(document.createElement("br"));
      blanks = 0;
      l.nodes.forEach(function (n) { para.appendChild(n.cloneNode(true)); });
    });
    return out.innerHTML;
  }
  /* The paragraphs of html (the preview's, or a draft's) as lines of the rich box: a blank line parts two
     paragraphs, and a block from what follows it; a list, quote or code block right below its line follows
     that line without one. Loose inline nodes at the top make one line together. */
  var BELOW = { UL: 1, OL: 1, BLOCKQUOTE: 1, PRE: 1 };
  function linesOfPreview(box, html) {
    var made = window.hvAgent.parse(html), last = null, run = null;
    box.replaceChildren();
    Array.prototype.slice.call(made.childNodes).forEach(function (n) {
      var inline = !isBlock(n);
      if (inline && run) { run.appendChild(n); return; }
      if (inline && n.nodeType === 3 && !n.nodeValue.trim()) return;
      if (inline && n.nodeType !== 3 && n.nodeType !== 1) return;
      var next = inline ? document.createElement("p") : n;
      if (last && !(last.nodeName === "P" && BELOW[next.nodeName])) {
        var blank = document.createElement("p");
        blank.appendChild(document.createElement("br"));
        box.appendChild(blank);
      }
      box.appendChild(next);
      if (inline) next.appendChild(n);
      run = inline ? next : null;
      last = next;
    });
  }
  window.hvAgent.richLines = linesOfPreview;
  /* The rich box's markup as sent: its pictures named by their content ids. */
  function richCopy(box) {
    var copy = box.cloneNode(true);
    copy.querySelectorAll("img[data-hvcid]").forEach(function (img) {
      img.setAttribute("src", "cid:" + img.getAttribute("data-hvcid"));
    });
    return copy;
  }
  function showEditor(composer, on) {
    var area = composer.querySelector("[data-ombody]"), box = richBox(composer);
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
  var SWITCH_FAILED = "Formatting could not be switched - check the connection and try again.";
  var PICTURES_STAY = "Formatting stays on while the reply holds a picture - the plain box cannot keep pictures.";
  var CHANGED = "Formatting was not switched: the reply changed while it was being switched. Press Formatting again.";
  /* On: the rich box is made anew from the plain box's text, its Markdown rendered by the preview. Off: the
     server turns the rich box back into Markdown; when it cannot, the rich box stays and says why. Answers a
     promise that holds whether the switch was made. */
  function setRich(composer, on) {
    var area = composer.querySelector("[data-ombody]"), box = richBox(composer) || makeRichBox(composer, area);
    var msg = composer.querySelector("[data-omcomposermsg]");
    /* What the box being left holds now: typed while the answer is on its way, it would be hidden unsent. */
    function source() { return on ? area.value : paragraphHtml(richCopy(box)); }
    if (composer.hasAttribute("data-omswitching")) return Promise.resolve(false);
    say(msg, "");
    var form = new URLSearchParams(), html = "";
    if (on) {
      if (!area.value.trim()) {
        box.replaceChildren();
        showEditor(composer, true);
        return Promise.resolve(true);
      }
      form.append("body", area.value);
    } else if (box.querySelector("img")) {
      /* The plain box has no pictures and the conversion drops them without a word: they are kept here. */
      say(msg, PICTURES_STAY);
      return Promise.resolve(false);
    } else {
      html = paragraphHtml(richCopy(box));
      if (!html) {
        area.value = "";
        showEditor(composer, false);
        return Promise.resolve(true);
      }
      form.append("bodyhtml", html);
      form.append("asmd", "1");
    }
    var sent = source();
    composer.setAttribute("data-omswitching", "");
    return window.hvAgent.request(47, form).then(function (r) {
      return r.text().then(function (text) {
        if (r.status !== 200 || text.indexOf("OMMD-ERR\n") === 0) {
          var why = text.indexOf("OMMD-ERR\n") === 0 ? text.slice(9) : window.hvAgent.parse(text).textContent;
          say(msg, why || SWITCH_FAILED);
          return false;
        }
        /* The ticket was redrawn meanwhile: its new composer holds the boxes, as they are. */
        if (!composer.isConnected) {
          var now = box.closest(".om-composer");
          say(now && now.querySelector("[data-omcomposermsg]"), CHANGED);
          return false;
        }
        if (source() !== sent) { say(msg, CHANGED); return false; }
        if (on) linesOfPreview(box, text);
        else area.value = text.replace(/\n+$/, "");
        showEditor(composer, on);
        return true;
      });
    }).catch(function (e) {
      say(msg, e && e.signedOut ? "Your session expired - sign in again." : SWITCH_FAILED);
      return false;
    }).then(function (done) {
      composer.removeAttribute("data-omswitching");
      return done;
    });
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
  /* A picture pasted or dropped into the plain box turns Formatting on (the text kept) and goes into the rich
     box; a file that is no PNG, JPEG or GIF picture is the browser's to handle, as before. */
  function takePlainPictures(e, data) {
    var area = e.target.closest && e.target.closest("[data-ombody]");
    var composer = area && area.closest(".om-composer");
    if (!composer || !data || !data.files || !data.files.length) return;
    var files = Array.prototype.filter.call(data.files, function (f) { return !!EXT[f.type]; });
    if (!files.length) return;
    /* A copy from a spreadsheet or a word processor carries a picture of its text beside the text: the text is
       what was meant, and the browser pastes it. */
    if (Array.prototype.indexOf.call(data.types || [], "text/plain") >= 0 && data.getData("text/plain")) return;
    e.preventDefault();
    setRich(composer, true).then(function (done) {
      var box = richBox(composer);
      if (!done) return;
      var end = document.createRange();
      end.selectNodeContents(box);
      end.collapse(false);
      box.focus();
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(end);
      takeFiles(box, null, { files: files });
      showPressed(composer);
    });
  }
  main.addEventListener("paste", function (e) { takePlainPictures(e, e.clipboardData); });
  main.addEventListener("drop", function (e) { takePlainPictures(e, e.dataTransfer); });

  function pickPicture(composer) {
    var input = document.createElement("input");
    input.type = "file";
    input.accept = "image/png,image/jpeg,image/gif";
    input.addEventListener("change", function () { takeFiles(richBox(composer), null, input); });
    input.click();
  }
  var commands = { bold: "bold", italic: "italic", underline: "underline", list: "insertUnorderedList",
    olist: "insertOrderedList", clear: "removeFormat" };
  var blocks = { quote: "BLOCKQUOTE", code: "PRE" };
  /* Whether the rich editor's selection sits in a block of the given tag. */
  function inBlock(box, tag) {
    var sel = window.getSelection(), node = sel && sel.rangeCount ? sel.anchorNode : null;
    for (; node && node !== box; node = node.parentNode) if (node.nodeName === tag) return true;
    return false;
  }
  function richState(box, kind) {
    if (blocks[kind]) return inBlock(box, blocks[kind]);
    if (!commands[kind] || document.activeElement !== box) return false;
    try { return document.queryCommandState(commands[kind]); } catch (e) { return false; }
  }
  function format(composer, kind) {
    var box = richBox(composer);
    box.focus();
    if (commands[kind]) document.execCommand(commands[kind]);
    else if (blocks[kind]) {
      document.execCommand("formatBlock", false, inBlock(box, blocks[kind]) ? "div" : blocks[kind].toLowerCase());
    } else if (kind === "link") {
      var href = window.prompt("Link address (https://...)");
      if (href) document.execCommand("createLink", false, href);
    } else if (kind === "image") pickPicture(composer);
  }

  /* The plain box takes the Markdown of the button around the selection, or before each selected line; a
     button whose Markdown is already there takes it away again. */
  var marks = { bold: ["**", "**"], italic: ["*", "*"], code: ["`", "`"], link: ["[", "](https://)"] };
  var prefixes = { list: /^- /, olist: /^\d+\. /, quote: /^> / };
  var prefixText = { list: "- ", olist: "1. ", quote: "> " };
  function stars(text) { var m = /\*{0,3}$/.exec(text); return m ? m[0].length : 0; }
  function lineBefore(area) { var v = area.value, a = area.selectionStart; return v.slice(v.lastIndexOf("\n", a - 1) + 1, a); }
  /* The marks right beside the selection (or the caret). */
  function besideMarks(area, kind) {
    var a = area.selectionStart, b = area.selectionEnd, v = area.value;
    var before = stars(v.slice(Math.max(0, a - 3), a)), after = /^\*{0,3}/.exec(v.slice(b, b + 3))[0].length;
    if (kind === "bold") return before >= 2 && after >= 2;
    if (kind === "italic") return (before === 1 || before === 3) && (after === 1 || after === 3);
    if (kind === "code") return v.charAt(a - 1) === "`" && v.charAt(b) === "`";
    return false;
  }
  /* Whether the caret's line holds an opening bold (or italic) mark before the caret that is not closed yet: a
     run of stars counts two to a bold mark and the odd one to an italic mark; a "* " bullet is no mark. */
  function pairOpen(area, kind) {
    var n = 0;
    (lineBefore(area).replace(/^(\s*)\* /, "$1  ").match(/\*+/g) || []).forEach(function (run) {
      n += kind === "bold" ? Math.floor(run.length / 2) : run.length % 2;
    });
    return n % 2 === 1;
  }
  function plainState(area, kind) {
    if (besideMarks(area, kind)) return true;
    if (prefixes[kind]) return prefixes[kind].test(lineBefore(area));
    return (kind === "bold" || kind === "italic") && area.selectionStart === area.selectionEnd && pairOpen(area, kind);
  }
  /* The caret inside an open pair with words typed: the pair is closed and the caret goes past its closing mark
     (put there when the pair was opened, or added now). */
  function closePair(area, kind) {
    var mark = marks[kind][1], b = area.selectionEnd, v = area.value;
    var run = /^\*+/.exec(v.slice(b)), have = run ? run[0].length : 0;
    var there = kind === "bold" ? have >= 2 : have % 2 === 1;
    if (!there) area.value = v.slice(0, b) + mark + v.slice(b);
    area.focus();
    area.setSelectionRange(b + mark.length, b + mark.length);
  }
  function markdown(composer, kind) {
    var area = composer.querySelector("[data-ombody]");
    if (!area || (!marks[kind] && !prefixes[kind])) return;
    var a = area.selectionStart, b = area.selectionEnd, v = area.value, mid, on = plainState(area, kind);
    if (marks[kind] && on && a === b && !besideMarks(area, kind)) { closePair(area, kind); return; }
    if (marks[kind] && on) {
      var n = marks[kind][0].length;
      area.value = v.slice(0, a - n) + v.slice(a, b) + v.slice(b + n);
      area.focus();
      area.setSelectionRange(a - n, b - n);
      return;
    }
    if (marks[kind]) {
      mid = marks[kind][0] + v.slice(a, b) + marks[kind][1];
    } else {
      a = v.lastIndexOf("\n", a - 1) + 1;
      mid = v.slice(a, b).split("\n").map(function (l) {
        return on ? l.replace(prefixes[kind], "") : prefixText[kind] + l;
      }).join("\n");
    }
    area.value = v.slice(0, a) + mid + v.slice(b);
    area.focus();
    /* Nothing selected: the caret goes between the marks, ready for the words. */
    var at = marks[kind] && a === b ? a + marks[kind][0].length : a + mid.length;
    if (marks[kind] && a !== b) area.setSelectionRange(a + marks[kind][0].length, a + mid.length - marks[kind][1].length);
    else area.setSelectionRange(at, at);
  }

  /* The toolbar's aria-pressed follows the text at the cursor, in either editor. */
  function showPressed(composer) {
    var rich = richOn(composer), box = richBox(composer), area = composer.querySelector("[data-ombody]");
    composer.querySelectorAll("[data-hvedbar] [data-ommd][aria-pressed]").forEach(function (b) {
      var kind = b.getAttribute("data-ommd");
      if (kind === "richtoggle") return;
      var on = rich ? richState(box, kind) : !!area && plainState(area, kind);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    });
  }
  function runTool(composer, kind) {
    if (kind === "richtoggle") setRich(composer, !richOn(composer));
    else if (richOn(composer)) format(composer, kind);
    else markdown(composer, kind);
    showPressed(composer);
  }
  /* The buttons' data-omkeys, such as "Control+B" or "Control+Shift+7", pressed in the reply box. */
  function keyName(e) {
    if (!e.ctrlKey || e.altKey || e.metaKey) return "";
    var k = /^Key([A-Z])$/.exec(e.code || "") || /^Digit([0-9])$/.exec(e.code || "");
    return k ? "Control+" + (e.shiftKey ? "Shift+" : "") + k[1] : "";
  }
  main.addEventListener("keydown", function (e) {
    var editor = e.target.closest && e.target.closest("[data-ombody],[data-omrich]"), name = keyName(e);
    var composer = editor && editor.closest(".om-composer");
    if (!composer || !name) return;
    var button = composer.querySelector('[data-hvedbar] [data-omkeys="' + name + '"]');
    if (!button || button.hidden || button.disabled) return;
    e.preventDefault();
    runTool(composer, button.getAttribute("data-ommd"));
  });
  ["keyup", "mouseup", "input", "focusin"].forEach(function (type) {
    main.addEventListener(type, function (e) {
      var editor = e.target.closest && e.target.closest("[data-ombody],[data-omrich]");
      var composer = editor && editor.closest(".om-composer");
      if (composer) showPressed(composer);
    });
  });

  /* A redraw of a ticket's detail (its refresh, the answer of an assignment or an action, a merge's or link's
     refresh) keeps each reply being typed: before, the composers of target are taken; after, their boxes go into
     the composers of the same tickets under root as they were (text, the rich box with its pictures, Formatting,
     the note switch and a status the agent chose). */
  function holdDraft(target) {
    var held = Array.prototype.map.call(target.querySelectorAll(".om-composer[data-omqid]"), function (c) {
      var area = c.querySelector("[data-ombody]"), status = c.querySelector("[data-omstatus]");
      var note = c.querySelector("[data-omnote]");
      return { qid: c.getAttribute("data-omqid"), text: area ? area.value : "", box: richBox(c), rich: richOn(c),
        note: !!(note && note.checked),
        status: status && status.selectedIndex !== preselected(status) ? status.value : null };
    });
    if (!held.length) return null;
    return function (root) {
      held.forEach(function (h) {
        var c = root.querySelector('.om-composer[data-omqid="' + h.qid + '"]');
        var area = c && c.querySelector("[data-ombody]");
        if (!area) return;
        area.value = h.text;
        if (h.box) area.parentNode.insertBefore(h.box, area.nextSibling);
        showEditor(c, h.rich);
        var note = c.querySelector("[data-omnote]"), status = c.querySelector("[data-omstatus]");
        if (note) note.checked = h.note;
        if (status && h.status !== null &&
            Array.prototype.some.call(status.options, function (o) { return o.value === h.status; })) {
          status.value = h.status;
          if (h.note) status.setAttribute("data-omnotekept", "");
        }
        showPressed(c);
      });
    };
  }
  window.hvAgent.holdDraft = holdDraft;
  /* A reply kept at a session's end: with Formatting on, its paragraph form without the pictures, which cannot
     outlive the page; else the plain box's text. */
  window.hvAgent.composerDraft = function (composer) {
    var area = composer.querySelector("[data-ombody]");
    if (!richOn(composer)) return { text: area ? area.value : "", pictures: false };
    var copy = richCopy(richBox(composer)), imgs = copy.querySelectorAll("img");
    imgs.forEach(function (img) { img.remove(); });
    var html = paragraphHtml(copy);
    return { html: html, text: copy.textContent, pictures: imgs.length > 0 };
  };
  /* The kept paragraph form goes back into the rich box through the preview's sanitizer and the same lines
     Formatting on makes; answers whether it did (not when the reply was typed in meanwhile). */
  window.hvAgent.putRichDraft = function (composer, html) {
    var area = composer.querySelector("[data-ombody]");
    if (!area || composer.hasAttribute("data-omswitching")) return Promise.resolve(false);
    var box = richBox(composer) || makeRichBox(composer, area), form = new URLSearchParams();
    form.append("bodyhtml", html);
    composer.setAttribute("data-omswitching", "");
    return window.hvAgent.request(47, form).then(function (r) {
      return r.text().then(function (text) {
        if (r.status !== 200 || area.value || box.textContent.trim() || box.querySelector("img")) return false;
        linesOfPreview(box, text);
        showEditor(composer, true);
        showPressed(composer);
        return true;
      });
    }).catch(function () { return false; }).then(function (done) {
      composer.removeAttribute("data-omswitching");
      return done;
    });
  };

  function sendReply(button) {
    var composer = button.closest(".om-composer");
    if (!composer) return;
    var msg = composer.querySelector("[data-omcomposermsg]");
    var note = composer.querySelector("[data-omnote]"), status = composer.querySelector("[data-omstatus]");
    var isNote = note && note.checked ? "1" : "0";
    var body;
    if (richOn(composer)) {
      var box = richBox(composer), copy = richCopy(box), files = [];
      var own = pictures[box.getAttribute("data-omkey")] || {};
      copy.querySelectorAll("img[data-hvcid]").forEach(function (img) {
        var cid = img.getAttribute("data-hvcid");
        img.removeAttribute("data-hvcid");
        if (own[cid] && files.indexOf(own[cid]) < 0) files.push(own[cid]);
      });
      body = new FormData();
      body.append("qid", composer.getAttribute("data-omqid") || "");
      body.append("isnote", isNote);
      body.append("statusid", status ? status.value : "0");
      body.append("bodyhtml", paragraphHtml(copy));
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
      show(composer, text, true);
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

  /* An internal note tells the requester nothing, so it keeps the ticket's status unless the agent picks one:
     ticking "Internal note" turns an "On send" still at its preselection to "Keep status", and unticking puts
     the preselection back unless the agent chose another status meanwhile. */
  function preselected(select) {
    for (var i = 0; i < select.options.length; i++) if (select.options[i].defaultSelected) return i;
    return 0;
  }
  main.addEventListener("change", function (e) {
    var composer = e.target.closest && e.target.closest(".om-composer");
    var status = composer && composer.querySelector("[data-omstatus]");
    if (!status) return;
    if (e.target === status) { status.removeAttribute("data-omnotekept"); return; }
    if (!e.target.matches("[data-omnote]")) return;
    if (e.target.checked) {
      if (status.selectedIndex !== preselected(status) || status.value === "0") return;
      status.value = "0";
      status.setAttribute("data-omnotekept", "");
    } else if (status.hasAttribute("data-omnotekept")) {
      status.removeAttribute("data-omnotekept");
      status.selectedIndex = preselected(status);
    }
  });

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
      runTool(composer, md.getAttribute("data-ommd"));
      return;
    }
    var a = e.target.closest("[data-omassign]");
    if (a) { assign(a); return; }
    var t = e.target.closest("[data-omaction]");
    if (t) act(t);
  });
})();
