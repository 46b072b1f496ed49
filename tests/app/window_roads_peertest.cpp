// Window state a page reads through the real container (the probe
// application, tests/app/probe): a container is modal while a modal message
// box of its page is open, and no longer once the box has closed.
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

}  // namespace window_roads_peertest
}  // namespace appcalls
