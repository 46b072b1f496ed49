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

// Whether the file of that name is there beside the application (the tests
// make files to step the page on).
function has(name) { return new VBArray(external.QORReadTextFile(home + name, 1)).toArray()[0] === 0; }

// What an inner window's page notes with inner(line) goes to "inner.out",
// apart from the opening page's "probe.out".
var innerLines = [];
function inner(line) {
  innerLines.push(line);
  external.QORWriteTextFile(home + "inner.out", innerLines.join("\n") + "\n", 2);
}

// Steps that run in a window of their own: on the first run (no "opened"
// file yet) this writes "opened", opens this page again as a window of the
// title and name (at 100, 100, 400 x 300 with flags 0x2 | 0x40 unless
// given), waits until it closes and ends the run (5 when it did not open),
// and answers false; in that window's run it answers true.
function openInnerWindow(title, name, left, top, width, height, flags) {
  if (has("opened")) return true;
  external.QORWriteTextFile(home + "opened", "opened\n", 2);
  var opened = new VBArray(external.QORNewWindow(null, String(document.URL), title,
      left === undefined ? 100 : left, top === undefined ? 100 : top, width === undefined ? 400 : width,
      height === undefined ? 300 : height, 0, null, name, "", flags === undefined ? 0x2 | 0x40 : flags, "")).toArray();
  if (opened[0] == 0) external.QORWaitWindowToClose(opened[1]);
  finish(opened[0] == 0 ? 0 : 5);
  return false;
}

// Gives this page's window the class of that name: its lines (those after
// the class's "@define") are written beside the application as
// "<name>.hdc", and a QORBase element named "QORInitialize" takes it.
function useWindowClass(name, classLines) {
  external.QORWriteTextFile(home + name + ".hdc",
      ["@define #" + name + " as public"].concat(classLines, [""]).join("\n"), 2);
  var init = document.createElement("div");
  init.id = "QORInitialize";
  init.setAttribute("qorWindowClass", home + name + ".hdc#" + name);
  document.body.appendChild(init);
  init.addBehavior("#default#QORBase");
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
