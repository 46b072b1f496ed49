// The sources of the diagnostics status lines (core/diag.h): every figure
// comes from the subsystem that owns it.
//
// With QORHS_DIAGNOSTICS=<file> in the environment (a test setting) the
// lines that no debug output window is open to take go to a hidden window of
// the main thread instead, which rewrites the file after every pass: one
// line per status line in the order posted, then "Handles: %d" (the handle
// table of page script's resources) and "Timers: %d" (named timers). While
// a debug output window is open the passes go to it, and the lines it takes
// (the passes and any other) are written to the file the same way.
#pragma once

void QORAppInstallDiagnostics();
void QORAppRemoveDiagnostics();
