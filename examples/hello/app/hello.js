// Greets from the page: writes the greeting into the page, prints what the
// page now says on the console, reports the application ready (the log tells how long the
// start took), then opens the visible "Hello" window and waits until it is
// closed (by its button, by the desktop, or by itself after 10 seconds),
// sets the application's exit code and closes the window, which ends the
// application.
function helloStart() {
  var status = document.getElementById("status");
  status.innerText = "Hello, world: the application started.";
  window.external.QOROutputToConsole(status.innerText);
  window.external.QORSetApplicationAsReady();
  var opened = helloOpenWindow();
  if (opened.length > 1 && opened[0] == 0) window.external.QORWaitWindowToClose(opened[1]);
  window.external.QORHSSetExitCode(0);
  window.close();
}

// Opens Window.html beside this page: 480 x 200 pixels centred on the
// screen, shown (flag 0x2), on a thread of its own (flag 0x40).
function helloOpenWindow() {
  var here = String(document.URL);
  var address = here.substring(0, Math.max(here.lastIndexOf("/"), here.lastIndexOf("\\")) + 1) + "Window.html";
  return new VBArray(window.external.QORNewWindow(null, address, "Hello", -1, -1, 480, 200, 0, null, "hello", "",
                                                  0x2 | 0x40, "")).toArray();
}
