// Window state a page reads through the real container (the probe
// application, tests/app/probe): a container is modal while a modal message
// box of its page is open, and no longer once the box has closed; a child
// container answers its own opener type, not the one of the window it is in.
#include "app/probe_run.h"

#include <string>

namespace appcalls {
namespace window_roads_peertest {

TEST(WindowRoads, AContainerIsModalWhileItsModalMessageBoxIsOpen) {
  ProbeRun run("window-roads");
  // The box's open callback hands over its window; a timer, running inside
  // the box's loop, reads IsModal and closes the box with Escape.
  const int code = run.Run(
      "var ibc = new VBArray(external.QORGetContainer()).toArray()[1];\n"
      "var opened = false;\n"
      "function boxEvent(w, what) { if (what == 'QORMessageBoxOpen') opened = true; }\n"
      "note('before ' + ibc.IsModal);\n"
      "var timer = setInterval(function () {\n"
      "  if (!opened) return;\n"
      "  clearInterval(timer);\n"
      "  note('during ' + ibc.IsModal);\n"
      "  external.QORSimulateKeyboardEvent(0x1B, 0);\n"
      "  external.QORSimulateKeyboardEvent(0x1B, 1);\n"
      "}, 50);\n"
      "var r = new VBArray(external.QORMessageBox(null, 'Texto', '', 'Titulo', 1, '', '', '', '', '', '', '',\n"
      "    'boxEvent', 0)).toArray();\n"
      "note('answer ' + r[1]);\n"
      "note('after ' + ibc.IsModal);\n"
      "finish(0);\n");
  EXPECT_EQ(code, 0) << run.Output();
  EXPECT_EQ(run.Notes(), "before false\nduring true\nanswer 8\nafter false\nexit 0\n") << run.Output();
}

// A page's window.open put into one of two child containers of the loader
// page makes that child "DHTML"; the loader's own window and the other
// child stay "QOR".
TEST(WindowRoads, AChildContainerHasItsOwnOpenerType) {
  ProbeRun run("window-roads");
  const int code = run.Run(
      "function arr(v) { return new VBArray(v).toArray(); }\n"
      "function kind(w) { return arr(w ? external.QORGetWindowOpenerType(w)"
      " : external.QORGetWindowOpenerType()).join(' '); }\n"
      "var target = null;\n"
      "function QOROnWBNewWindow() { return target; }\n"
      "function child() {\n"
      "  var d = document.createElement('div');\n"
      "  d.style.width = '200px';\n"
      "  d.style.height = '100px';\n"
      "  d.setAttribute('Loader', 'about:blank');\n"
      "  d.style.behavior = 'url(#default#QORContainer)';\n"
      "  document.body.appendChild(d);\n"
      "  return d;\n"
      "}\n"
      "var a = child(), b = child(), tries = 0;\n"
      "function all(ca, cb) { return 'own ' + kind(null) + ' a ' + kind(ca) + ' b ' + kind(cb); }\n"
      "(function ready() {\n"
      "  if (typeof a.QORContainer != 'object' || typeof b.QORContainer != 'object') {\n"
      "    if (++tries > 600) { note('no child containers'); finish(5); } else setTimeout(ready, 50);\n"
      "    return;\n"
      "  }\n"
      "  var ca = a.QORContainer.QORId, cb = b.QORContainer.QORId;\n"
      "  note('before ' + all(ca, cb));\n"
      "  arr(external.QORGetWindow())[1].PopupBlocker = 0;\n"
      "  target = ca;\n"
      "  note('opened ' + typeof window.open('about:blank', '', 'width=300,height=200'));\n"
      "  note('after ' + all(ca, cb));\n"
      "  finish(0);\n"
      "})();\n");
  EXPECT_EQ(code, 0) << run.Notes() << run.Output();
  EXPECT_EQ(run.Notes(),
            "before own 0 QOR a 0 QOR b 0 QOR\nopened object\nafter own 0 QOR a 0 DHTML b 0 QOR\nexit 0\n")
      << run.Output();
}

}  // namespace window_roads_peertest
}  // namespace appcalls
