/* hvedit.js - the reply editor: keeps a plain textarea and a preview side by side. */
(function () {
  "use strict";
  window.hvEdit = {
    attach: function (textarea, preview, render) {
      if (!textarea || !preview) return;
      var update = function () { preview.innerHTML = render ? render(textarea.value) : window.hv.escapeHtml(textarea.value); };
      textarea.addEventListener("input", update);
      update();
    }
  };
})();
