// The directory settings page while new settings are being applied: the status is read again
// every 10 seconds and shown in place, in a live region that screen readers announce, until it
// is no longer "applying". The form is left as the owner has it (no reload of the page).
(function () {
  "use strict";
  var INTERVAL = 10000;
  var region = document.getElementById("directory-status-region");

  function applying(status) {
    return status !== null && status.getAttribute("data-state") === "applying";
  }

  function again() {
    fetch(window.location.href, {credentials: "same-origin", headers: {"Accept": "text/html"}})
      .then(function (answer) {
        if (!answer.ok) {
          throw new Error("status " + answer.status);
        }
        return answer.text();
      })
      .then(function (html) {
        var fresh = new DOMParser().parseFromString(html, "text/html").getElementById("directory-status");
        var shown = document.getElementById("directory-status");
        if (fresh !== null && shown !== null) {
          shown.replaceWith(document.importNode(fresh, true));
        }
        if (applying(fresh)) {
          window.setTimeout(again, INTERVAL);
        }
      })
      .catch(function () {
        window.setTimeout(again, INTERVAL);
      });
  }

  if (region !== null && applying(document.getElementById("directory-status"))) {
    window.setTimeout(again, INTERVAL);
  }
}());
