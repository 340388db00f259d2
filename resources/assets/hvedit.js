/* hvedit.js - the portal's rich editor. Every textarea marked data-hvrich="1"
   gets an editable box beside it; the textarea stays the plain-text fallback
   (without script it is all there is). On submit the box's HTML goes out as
   "<name>_html", and pasted or dropped pictures are uploaded as files named
   "hvinline-" + 8 hex + "-" + n + ".png|.jpg|.gif", referred to in the HTML as
   "cid:" + the name without its extension. */
(function () {
  "use strict";
  var EXT = { "image/png": ".png", "image/jpeg": ".jpg", "image/gif": ".gif" };

  function randomHex8() {
    var b = new Uint8Array(4), s = "";
    (window.crypto || window.msCrypto).getRandomValues(b);
    for (var i = 0; i < 4; i++) s += (b[i] < 16 ? "0" : "") + b[i].toString(16);
    return s;
  }

  function escapeText(t) {
    return String(t).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;").replace(/\n/g, "<br>");
  }

  /* The box holds lines as typed: the browser makes each Enter a new div (or p) and a blank line an empty one.
     What is sent is the paragraph form: runs of lines are paragraphs joined by br, one blank line parts two
     paragraphs and each further blank line is one br more; lists, quotes and other blocks stand as they are. */
  var LINE = { P: 1, DIV: 1 };
  function isBlock(node) {
    return node.nodeType === 1 && /^(P|DIV|UL|OL|BLOCKQUOTE|PRE|H[1-6]|TABLE|HR)$/.test(node.nodeName);
  }
  function emptyLine(nodes) {
    for (var i = 0; i < nodes.length; i++) {
      var n = nodes[i];
      if ((n.textContent || "").replace(/^\s+|\s+$/g, "") !== "" || n.nodeName === "IMG" ||
          (n.querySelector && n.querySelector("img"))) return false;
    }
    return true;
  }
  /* The lines of a run of nodes: a br at this level ends a line; a line block is a line (or, holding blocks, a
     run of its own); other blocks stand as they are. The br a browser keeps at a line's end is no line. */
  function collectLines(nodes, out) {
    var current = [];
    function end(force) {
      if (current.length || force) out.push({ nodes: current });
      current = [];
    }
    for (var i = 0; i < nodes.length; i++) {
      var n = nodes[i];
      if (n.nodeName === "BR") { end(true); continue; }
      if (LINE[n.nodeName]) {
        end(false);
        var kids = Array.prototype.slice.call(n.childNodes), holdsBlock = false;
        for (var k = 0; k < kids.length; k++) if (isBlock(kids[k])) holdsBlock = true;
        if (holdsBlock) collectLines(kids, out);
        else {
          var inner = [];
          collectLines(kids, inner);
          if (!inner.length) inner.push({ nodes: [] });
          for (var j = 0; j < inner.length; j++) out.push(inner[j]);
        }
        continue;
      }
      if (isBlock(n)) { end(false); out.push({ block: n }); continue; }
      if (n.nodeType === 3 && !n.nodeValue.replace(/\s+/g, "") && !current.length) continue;
      current.push(n);
    }
    end(false);
    return out;
  }
  function paragraphHtml(root) {
    var lines = collectLines(Array.prototype.slice.call(root.childNodes), []);
    var out = document.createElement("div"), para = null, blanks = 0;
    for (var i = 0; i < lines.length; i++) {
      var l = lines[i];
      if (l.block) { out.appendChild(l.block.cloneNode(true)); para = null; blanks = 0; continue; }
      if (emptyLine(l.nodes)) { if (out.childNodes.length) { para = null; blanks++; } continue; }
      if (!para) {
        para = document.createElement("p");
        out.appendChild(para);
        for (; blanks > 1; blanks--) para.appendChild(document.createElement("br"));
      } else para.appendChild(document.createElement("br"));
      blanks = 0;
      for (var k = 0; k < l.nodes.length; k++) para.appendChild(l.nodes[k].cloneNode(true));
    }
    return out.innerHTML;
  }

  function Editor(textarea) {
    var self = this;
    this.textarea = textarea;
    this.form = textarea.form;
    this.key = randomHex8();
    this.count = 0;
    this.pictures = {}; /* cid -> File */
    var box = document.createElement("div");
    box.className = "sv-input sv-rich";
    box.contentEditable = "true";
    box.setAttribute("role", "textbox");
    box.setAttribute("aria-multiline", "true");
    box.id = textarea.id + "-rich";
    var described = textarea.getAttribute("aria-describedby");
    if (described) box.setAttribute("aria-describedby", described);
    var label = document.querySelector("label[for='" + textarea.id + "']");
    if (label) { label.setAttribute("for", box.id); box.setAttribute("aria-labelledby", label.id || ""); }
    /* A description kept by the server comes back in the disabled hidden field. */
    var kept = this.form && this.form.querySelector("input[name='" + textarea.name + "_html']");
    if (kept && kept.value) box.innerHTML = kept.value;
    else if (textarea.value.replace(/^\n/, "")) box.innerHTML = escapeText(textarea.value.replace(/^\n/, ""));
    textarea.style.display = "none";
    textarea.removeAttribute("required");
    textarea.parentNode.insertBefore(box, textarea.nextSibling);
    this.box = box;
    /* The plain box's Markdown hint would mislead here: the rich box takes formatting keys, not marks. */
    var hint = document.getElementById(textarea.id + "-hint");
    if (hint && hint.hasAttribute("data-hvplainhint"))
      hint.textContent = "Select words and press Ctrl+B for bold or Ctrl+I for italic.";
    box.addEventListener("paste", function (e) { self.takeFiles(e, e.clipboardData); });
    box.addEventListener("drop", function (e) { self.takeFiles(e, e.dataTransfer); });
    box.addEventListener("dragover", function (e) { e.preventDefault(); });
  }

  Editor.prototype.takeFiles = function (event, data) {
    if (!data || !data.files || !data.files.length) return;
    var taken = false;
    for (var i = 0; i < data.files.length; i++) {
      var f = data.files[i], ext = EXT[f.type];
      if (!ext || this.count >= 999) continue;
      taken = true;
      this.count++;
      var cid = "hvinline-" + this.key + "-" + this.count;
      this.pictures[cid] = new File([f], cid + ext, { type: f.type });
      var img = document.createElement("img");
      img.src = URL.createObjectURL(f);
      img.setAttribute("data-hvcid", cid);
      img.alt = f.name || "picture";
      img.style.maxWidth = "100%";
      this.insertNode(img);
    }
    if (taken) event.preventDefault();
  };

  Editor.prototype.insertNode = function (node) {
    var sel = window.getSelection();
    if (sel && sel.rangeCount && this.box.contains(sel.anchorNode)) {
      var range = sel.getRangeAt(0);
      range.deleteContents();
      range.insertNode(node);
      range.setStartAfter(node);
      sel.removeAllRanges();
      sel.addRange(range);
    } else {
      this.box.appendChild(node);
    }
  };

  /* The HTML to send, the picture files still referenced, and the plain text. */
  Editor.prototype.collect = function () {
    var copy = this.box.cloneNode(true), used = [];
    var imgs = copy.querySelectorAll("img[data-hvcid]");
    for (var i = 0; i < imgs.length; i++) {
      var cid = imgs[i].getAttribute("data-hvcid");
      imgs[i].setAttribute("src", "cid:" + cid);
      imgs[i].removeAttribute("data-hvcid");
      if (this.pictures[cid] && used.indexOf(this.pictures[cid]) < 0) used.push(this.pictures[cid]);
    }
    return { html: paragraphHtml(copy), files: used, text: this.box.innerText || "" };
  };

  function attachForm(form, editors) {
    /* A plain send carries only the hidden textareas: each gets its box's text. */
    function fillPlainFields() {
      editors.forEach(function (ed) { ed.textarea.value = ed.collect().text; });
    }
    form.addEventListener("submit", function (e) {
      var submitter = e.submitter;
      if (!window.fetch || !window.FormData) {
        fillPlainFields();
        return;
      }
      e.preventDefault();
      var data = new FormData(form);
      if (submitter && submitter.name) data.append(submitter.name, submitter.value);
      var fileInput = form.querySelector("input[type='file']");
      var fileField = fileInput ? fileInput.name : "req_attachments";
      editors.forEach(function (ed) {
        var c = ed.collect();
        data.set(ed.textarea.name, c.text);
        data.set(ed.textarea.name + "_html", c.html);
        c.files.forEach(function (f) { data.append(fileField, f, f.name); });
      });
      var button = form.querySelector("[type='submit']#sv-submit");
      if (button) button.disabled = true;
      fetch(form.action, { method: "POST", body: data, credentials: "same-origin" })
        .then(function (r) { return r.text(); })
        .then(function (html) { document.open(); document.write(html); document.close(); })
        .catch(function () {
          /* Sent again the plain way, the description as text. */
          fillPlainFields();
          if (button) button.disabled = false;
          form.submit();
        });
    });
  }

  function start() {
    var forms = [], groups = [];
    var areas = document.querySelectorAll("textarea[data-hvrich='1']");
    for (var i = 0; i < areas.length; i++) {
      if (!areas[i].form) continue;
      var ed = new Editor(areas[i]), at = forms.indexOf(areas[i].form);
      if (at < 0) { forms.push(areas[i].form); groups.push([ed]); } else { groups[at].push(ed); }
    }
    for (var j = 0; j < forms.length; j++) attachForm(forms[j], groups[j]);
  }

  window.hvEdit = { start: start };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
