// A page that runs the script a test puts beside the application: the text
// of "steps.js" is evaluated in this page's global scope once the page has
// loaded (its functions become page functions, such as the page's event
// handlers), and that of "onload.js", when there is one, inside onload. The
// steps write what they see with note(line) to "probe.out" beside the
// application and end the run with finish(code), which sets the exit code and
// closes the window.

var home = "";
var lines = [];
var finished = false;

function note(line) {
  lines.push(String(line));
  external.QORWriteTextFile(home + "probe.out", lines.join("\n") + "\n", 2);
}

function finish(code) {
  if (finished) return;
  finished = true;
  note("exit " + code);
  external.QORHSSetExitCode(code);
  window.close();
}

// The steps run once the page has loaded (onload has returned); the script
// of "onload.js", when a test puts one beside the application, runs inside
// onload itself, before the page is ready for calls.
function probeStart() {
  findHome();
  var r = new VBArray(external.QORReadTextFile(home + "onload.js", 1)).toArray();
  if (r[0] === 0) {
    try {
      (0, eval)(String(r[1]));
    } catch (e) {
      note("onload error " + e.message);
    }
  }
  setTimeout(probeRun, 0);
}

function findHome() {
  home = String(new QORHSGlobal().QORHSPath);
  if (home.length > 0 && home.charAt(home.length - 1) !== "\\" && home.charAt(home.length - 1) !== "/") home += "\\";
}

function probeRun() {
  findHome();
  var r = new VBArray(external.QORReadTextFile(home + "steps.js", 1)).toArray();
  if (r[0] !== 0) {
    finish(3);
    return;
  }
  try {
    (0, eval)(String(r[1]));
  } catch (e) {
    note("error " + e.message);
    finish(4);
  }
}
