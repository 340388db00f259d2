/* The agent workspace's script is this folder's files joined in name order into script.js, one closure a
   section. This first one is the shell every section stands on (window.hvAgent): the session carrier, the one
   request helper (an expired session's 401 ends the session here, for every section), a section's tab and
   view, the downloads and new-tab pages behind data-navauth links anywhere in the workspace, and the pictures
   of page 57 in the fragments it places (header mode fetches them with the session). */
(function () {
  "use strict";
  var body = document.body;
  var headerMode = !!body && body.getAttribute("data-sessionmode") === "header";

  /* Session storage can be full or refused; a write that fails must not stop what follows it. */
  function keep(key, value) {
    try {
      if (value === null) sessionStorage.removeItem(key);
      else sessionStorage.setItem(key, value);
      return true;
    } catch (e) {
      return false;
    }
  }
  function kept(key) {
    try { return sessionStorage.getItem(key); } catch (e) { return null; }
  }
  function sessionHeaders() {
    var ses = headerMode ? kept("helvn_ses") : null;
    return ses ? { "X-Helvn-Session": ses } : {};
  }
  function ended() {
    if (window.hvAgent.sessionEnded) window.hvAgent.sessionEnded();
    var e = new Error("signed out");
    e.signedOut = true;
    return e;
  }
  /* page: the page number with its query ("38?qid=7"), or a path of its own ("/agent/57?..."); form: fields
     to post (an object, pairs, URLSearchParams or FormData), none for a GET. */
  function request(page, form) {
    var init = { credentials: "same-origin", headers: sessionHeaders() };
    if (form) {
      init.method = "POST";
      init.body = form instanceof FormData || form instanceof URLSearchParams ? form : new URLSearchParams(form);
    }
    var url = String(page).charAt(0) === "/" ? String(page) : "/agent/" + page;
    return fetch(url, init).then(function (r) {
      if (r.status === 401) throw ended();
      return r;
    });
  }
  function text(page, form) {
    return request(page, form).then(function (r) { return r.text(); });
  }

  /* A file is answered with a Content-Disposition; the sign-in page in its place means the session is over
     (the server gives it for a download without a session header, or with an ended session's cookie). */
  function fileOrEnd(r) {
    if (r.headers.get("Content-Disposition")) return r.blob();
    if (!r.ok) throw new Error("status " + r.status);
    var type = r.headers.get("Content-Type") || "";
    if (type.indexOf("text/html") < 0) return r.blob();
    return r.text().then(function (html) {
      if (html.indexOf("om-signin-form") >= 0) throw ended();
      return new Blob([html], { type: type });
    });
  }
  function pageOrEnd(r) {
    if (!r.ok) throw new Error("status " + r.status);
    return r.text().then(function (html) {
      if (html.indexOf("om-signin-form") >= 0) throw ended();
      return html;
    });
  }
  function save(blob, name) {
    var a = document.createElement("a");
    a.href = URL.createObjectURL(blob);
    a.download = name;
    a.hidden = true;
    body.appendChild(a);
    a.click();
    setTimeout(function () { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
  }
  /* link: an a with data-navauth and data-navdl (saved under that name) or data-navnew (a new tab). In
     cookie mode a new tab is an ordinary link: the tab carries the cookie and shows the sign-in page itself
     once the session is over. */
  function download(link) {
    var href = link.getAttribute("href");
    if (!href || href.indexOf("/agent/") !== 0) return false;
    if (link.hasAttribute("data-navdl")) {
      var name = link.getAttribute("data-navdl") || "download";
      request(href).then(fileOrEnd).then(function (blob) { save(blob, name); }).catch(function () {});
      return true;
    }
    if (link.hasAttribute("data-navnew") && headerMode) {
      /* A new tab cannot send the header: the fetched page is written into it. */
      var w = window.open("", "_blank");
      request(href).then(pageOrEnd).then(function (html) {
        if (!w) return;
        w.document.open();
        w.document.write(html);
        w.document.close();
      }).catch(function () { if (w) w.close(); });
      return true;
    }
    return false;
  }
  document.addEventListener("click", function (ev) {
    if (ev.defaultPrevented || ev.button !== 0) return;
    var link = ev.target.closest ? ev.target.closest("a[data-navauth]") : null;
    if (link && download(link)) ev.preventDefault();
  });

  /* In header mode a picture of page 57 cannot send the session itself: the fragment is parsed inert (a
     template loads nothing), each such picture loses its address, and the picture is fetched with the session
     and shown from a blob: address. The e-mail frames' pictures carry the session in their addresses instead
     (their srcdoc is not touched here). In cookie mode a fragment is placed as it came. */
  var PICTURE = /^\/agent\/57\?/;
  function showPicture(img, href) {
    request(href).then(function (r) {
      if (!r.ok) throw new Error("status " + r.status);
      return r.blob();
    }).then(function (blob) {
      var url = URL.createObjectURL(blob);
      function done() { URL.revokeObjectURL(url); }
      img.addEventListener("load", done, { once: true });
      img.addEventListener("error", done, { once: true });
      img.src = url;
    }).catch(function () {});
  }
  function fragment(html) {
    var t = document.createElement("template");
    t.innerHTML = html;
    if (!headerMode) return { nodes: t.content, pictures: [] };
    var pictures = Array.prototype.filter.call(t.content.querySelectorAll("img[src]"), function (img) {
      return PICTURE.test(img.getAttribute("src"));
    });
    pictures.forEach(function (img) {
      img.setAttribute("data-omsrc", img.getAttribute("src"));
      img.removeAttribute("src");
    });
    return { nodes: t.content, pictures: pictures };
  }
  function loadPictures(pictures) {
    pictures.forEach(function (img) { showPicture(img, img.getAttribute("data-omsrc")); });
  }
  /* target's content becomes html; with replace, html takes target's own place. A reply being typed in target
     stays as it is (the composer's holdDraft), unless fresh: the reply was sent. */
  function fill(target, html, replace, fresh) {
    var hold = !fresh && window.hvAgent.holdDraft, root = replace ? target.parentNode : target;
    var back = hold ? hold(target) : null;
    if (!headerMode) {
      if (replace) target.outerHTML = html;
      else target.innerHTML = html;
    } else {
      var made = fragment(html);
      if (replace) target.replaceWith(made.nodes);
      else target.replaceChildren(made.nodes);
      loadPictures(made.pictures);
    }
    if (back && root) back(root);
  }

  window.hvAgent = {
    headerMode: headerMode,
    sessionHeaders: sessionHeaders,
    request: request,
    text: text,
    keep: keep,
    kept: kept,
    download: download,
    fill: fill,
    /* The markup of html, parsed without loading anything (a template's content). */
    parse: function (html) {
      var t = document.createElement("template");
      t.innerHTML = html;
      return t.content;
    },
    /* The target is marked aria-busy while its new content is on the way. */
    load: function (page, target) {
      if (target) target.setAttribute("aria-busy", "true");
      function done() { if (target) target.removeAttribute("aria-busy"); }
      return text(page)
        .then(function (html) { if (target) fill(target, html); done(); return html; },
              function (e) { done(); throw e; });
    },
    /* A section's tab beside the others and the view it shows (hidden until its tab is picked); null
       outside the shell. opts: extra (markup after the label), first (right after Tickets), className and
       html of the view. */
    addSection: function (key, label, opts) {
      var tabs = document.getElementById("om-tabs"), views = document.getElementById("om-views");
      if (!tabs || !views) return null;
      opts = opts || {};
      var tab = document.createElement("button");
      tab.type = "button";
      tab.className = "om-tab";
      tab.setAttribute("data-omtab", key);
      tab.textContent = label;
      if (opts.extra) tab.insertAdjacentHTML("beforeend", opts.extra);
      if (opts.first) tabs.insertBefore(tab, tabs.firstChild.nextSibling);
      else tabs.appendChild(tab);
      var view = document.createElement("div");
      view.setAttribute("data-omview", key);
      if (opts.className) view.className = opts.className;
      view.hidden = true;
      if (opts.html) view.innerHTML = opts.html;
      views.appendChild(view);
      return { tab: tab, view: view, tabs: tabs };
    },
    all: function (root, sel) { return Array.prototype.slice.call(root.querySelectorAll(sel)); }
  };

  /* The frame every section fills: the tab row and the sections' views. */
  var main = document.getElementById("om-main");
  if (main)
    main.insertAdjacentHTML("beforeend",
      '<nav class="om-tabs" id="om-tabs" role="tablist"></nav><section id="om-views"></section>');
})();
