/* The "[CHECK: ...]" notes an AI draft leaves where its material gave no answer. While the reply box holds any,
   they are listed above it, each a button that selects the note in the box; the server refuses to send a reply
   that still holds one. */
(function () {
  "use strict";
  var main = document.getElementById("om-main");
  if (!main) return;
  var NOTE = /\[CHECK:[^\]\n]*\]?/g;
  function editorOf(composer) {
    var rich = composer.querySelector("[data-omrich]");
    return rich && !rich.hidden ? rich : composer.querySelector("[data-ombody]");
  }
  function textOf(editor) { return editor.isContentEditable ? editor.textContent : editor.value; }
  function notesIn(text) {
    var out = [], m;
    NOTE.lastIndex = 0;
    while ((m = NOTE.exec(text))) out.push({ text: m[0], start: m.index, end: m.index + m[0].length });
    return out;
  }
  function refresh(composer) {
    var editor = editorOf(composer), box = composer.querySelector("[data-omaichecks]");
    var notes = editor ? notesIn(textOf(editor)) : [];
    if (!notes.length) { if (box) box.remove(); return; }
    if (!box) {
      box = document.createElement("div");
      box.className = "om-alert om-alert--warn om-aichecks";
      box.setAttribute("data-omaichecks", "");
      box.setAttribute("role", "status");
      var bar = composer.querySelector("[data-hvedbar]") || editor;
      bar.parentNode.insertBefore(box, bar);
    }
    box.textContent = "";
    var lead = document.createElement("p");
    lead.textContent = "The draft still holds a [CHECK: ...] note from the AI - resolve it before sending.";
    var list = document.createElement("ul");
    notes.forEach(function (n, i) {
      var item = document.createElement("li"), b = document.createElement("button");
      b.type = "button";
      b.className = "om-btn om-btn--sm om-aicheck";
      b.setAttribute("data-omaicheck", String(i));
      b.textContent = n.text;
      item.appendChild(b);
      list.appendChild(item);
    });
    box.appendChild(lead);
    box.appendChild(list);
  }
  /* Selects the i-th note in the box the agent writes in. */
  function selectNote(composer, i) {
    var editor = editorOf(composer), note = editor && notesIn(textOf(editor))[i];
    if (!note) return;
    editor.focus();
    if (!editor.isContentEditable) {
      editor.setSelectionRange(note.start, note.end);
      return;
    }
    var walk = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT), at = 0, range = document.createRange(), node;
    var startSet = false;
    while ((node = walk.nextNode())) {
      var len = node.nodeValue.length;
      if (!startSet && note.start <= at + len) { range.setStart(node, note.start - at); startSet = true; }
      if (startSet && note.end <= at + len) { range.setEnd(node, note.end - at); break; }
      at += len;
    }
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }
  main.addEventListener("input", function (e) {
    var editor = e.target.closest && e.target.closest("[data-ombody],[data-omrich]");
    var composer = editor && editor.closest(".om-composer");
    if (composer) refresh(composer);
  });
  main.addEventListener("click", function (e) {
    var b = e.target.closest && e.target.closest("[data-omaicheck]");
    var composer = b && b.closest(".om-composer");
    if (composer) selectNote(composer, +b.getAttribute("data-omaicheck"));
  });
})();
