/* script-init.js - the agent sign-in form: posts the two fields and follows the answer. */
(function () {
  "use strict";
  var form = document.getElementById("om-signin-form");
  if (!form || !window.hv) return;
  var msg = document.getElementById("om-signin-msg");
  var texts = {
    "login-failed": "The e-mail address or password is not right.",
    "login-locked": "Too many attempts. Please wait a few minutes and try again.",
    "login-dbunavailable": "The service cannot check sign-ins right now. Please try again shortly."
  };
  form.addEventListener("submit", function (e) {
    e.preventDefault();
    msg.textContent = "";
    hv.post("/agent/27", { user: form.user.value, pass: form.pass.value }).then(function (a) {
      var line = a.text.split("\n");
      if (a.status === 200 && line[0].indexOf("/agent/") === 0) {
        if (line[1]) sessionStorage.setItem("helvn_ses", line[1]);
        window.location.assign(line[0]);
      } else {
        msg.textContent = texts[line[0]] || "Signing in did not work. Please try again.";
      }
    }, function () { msg.textContent = "The server could not be reached."; });
  });
})();
