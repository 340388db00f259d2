/* hvform.js - the support form's page script. While the requester types the
   subject or the description, it asks the knowledge base (page 56) for articles
   that may already answer the request and lists them under the subject: once
   typing has paused for 400 ms, with one question in flight at a time; the
   list is marked busy from the keystroke until its answer is shown. Before
   the form is sent it checks that the e-mail address is complete and, when it
   is not, says so beside the field in the words the server would use, so the
   requester need not wait for the round trip. Without script the form works as
   before: the server checks everything again. */
(function () {
  "use strict";
  var form = document.getElementById("sv-webform");
  if (!form) return;
  var PAUSE_MS = 400, QUESTION_MAX = 300;
  var INCOMPLETE = "Enter a complete email address, like name@example.com - this is where we send our reply.";
  var subject = document.getElementById("req_subject");
  var description = document.getElementById("req_description");
  var say = document.getElementById("sv-deflect-say");
  var box = document.getElementById("sv-deflect-box");
  var list = document.getElementById("sv-deflect-list");
  var email = document.getElementById("req_email");
  var emailNote = document.getElementById("req_email-clienterr");
  var ask = { timer: null, inFlight: false, again: false, last: "" };

  /* The rich editor (hvedit.js) hides the textarea and types into its own box. */
  function descriptionText() {
    var rich = description && document.getElementById(description.id + "-rich");
    if (rich) return rich.innerText || "";
    return description ? description.value : "";
  }
  function question() {
    var text = ((subject ? subject.value : "") + " " + descriptionText()).replace(/\s+/g, " ").trim();
    return text.substring(0, QUESTION_MAX);
  }

  /* Only the article links of the answer are taken, rebuilt from their text. */
  function show(html) {
    var found = new DOMParser().parseFromString(html, "text/html").querySelectorAll("a[href^='/?oid=17&']");
    while (list.firstChild) list.removeChild(list.firstChild);
    for (var i = 0; i < found.length; i++) {
      var a = document.createElement("a");
      a.href = found[i].getAttribute("href");
      a.target = "_blank";
      a.rel = "noopener";
      a.textContent = found[i].textContent;
      var li = document.createElement("li");
      li.appendChild(a);
      list.appendChild(li);
    }
    var n = found.length;
    box.hidden = n === 0;
    say.hidden = n === 0;
    say.textContent = n === 0 ? "" : n === 1 ? "1 help article may answer your question."
      : n + " help articles may answer your question.";
  }
  /* Busy while a question waits for its pause or its answer, so that the
     suggestions do not move the form under a pointer on its way to a button. */
  function busy(on) {
    if (on) say.setAttribute("aria-busy", "true");
    else say.removeAttribute("aria-busy");
  }
  function askNow() {
    ask.timer = null;
    if (ask.inFlight) { ask.again = true; return; }
    var q = question();
    if (q === ask.last) { busy(false); return; }
    ask.last = q;
    /* The server suggests nothing without a run of four letters or digits. */
    if (!/[A-Za-z0-9]{4}/.test(q)) { show(""); busy(false); return; }
    ask.inFlight = true;
    fetch("/?oid=56&q=" + encodeURIComponent(q), { credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.text() : ""; })
      .then(show, function () {})
      .then(function () {
        ask.inFlight = false;
        if (ask.again) { ask.again = false; askNow(); } else if (!ask.timer) busy(false);
      });
  }
  if (say && box && list) {
    form.addEventListener("input", function (ev) {
      var t = ev.target;
      if (t !== subject && t !== description && !(description && t.id === description.id + "-rich")) return;
      clearTimeout(ask.timer);
      busy(true);
      ask.timer = setTimeout(askNow, PAUSE_MS);
    });
  }

  /* The server's own test of a complete address: one '@' with text on both
     sides, printable ASCII without "(),;<>\ or quotes, and a domain of at
     most 253 characters in two or more labels of 1 to 63 letters, digits and
     hyphens, no hyphen first or last, the last label not all digits. */
  function complete(address) {
    if (address.length < 3 || address.length > 254) return false;
    for (var i = 0; i < address.length; i++) {
      var c = address.charCodeAt(i);
      if (c < 0x21 || c > 0x7e || "\"(),;<>\\".indexOf(address.charAt(i)) >= 0) return false;
    }
    var at = address.indexOf("@");
    if (at <= 0 || at !== address.lastIndexOf("@") || at === address.length - 1) return false;
    var domain = address.substring(at + 1);
    var labels = domain.split(".");
    if (domain.length > 253 || labels.length < 2 || /^[0-9]+$/.test(labels[labels.length - 1])) return false;
    for (var k = 0; k < labels.length; k++)
      if (!/^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(labels[k])) return false;
    return true;
  }
  function checkEmail() {
    var bad = email.value !== "" && !complete(email.value);
    emailNote.textContent = bad ? INCOMPLETE : "";
    emailNote.hidden = !bad;
    if (bad) email.setAttribute("aria-invalid", "true");
    else if (!document.getElementById("req_email-err")) email.removeAttribute("aria-invalid");
    return !bad;
  }
  if (email && emailNote) {
    /* Capturing, so it runs before the rich editor's own sending. A department
       change sends without checks, as the server does. */
    form.addEventListener("submit", function (ev) {
      if (ev.submitter && ev.submitter.name === "changedept") return;
      if (checkEmail()) return;
      ev.preventDefault();
      ev.stopImmediatePropagation();
      email.focus();
    }, true);
    email.addEventListener("input", function () { if (!emailNote.hidden) checkEmail(); });
  }
})();
