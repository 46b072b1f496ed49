// Greets from the page: writes the greeting into the page, shows what the
// page now says, reports the application ready (the log tells how long the
// start took), sets the application's exit code and closes the window, which
// ends the application.
function helloStart() {
  var status = document.getElementById("status");
  status.innerText = "Hello, world: the application started.";
  alert(status.innerText);
  window.external.QORSetApplicationAsReady();
  window.external.QORHSSetExitCode(0);
  window.close();
}
