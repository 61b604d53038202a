// The mail settings form: choosing an encryption moves the port to that encryption's usual one,
// unless the port holds a number of the owner's own (one that is no encryption's usual port).
(function () {
  "use strict";
  var usual = {starttls: "587", tls: "465", none: "25"};
  var security = document.getElementById("id_smtp_security");
  var port = document.getElementById("id_smtp_port");
  if (!security || !port) {
    return;
  }
  security.addEventListener("change", function () {
    var known = Object.keys(usual).map(function (name) { return usual[name]; });
    if (usual[security.value] && (port.value === "" || known.indexOf(port.value) !== -1)) {
      port.value = usual[security.value];
    }
  });
}());
