// Process start and shutdown: the ordered initialisation of the process-wide
// services, the main loop and the teardown.
#pragma once
#include <plat/types.h>

// 1 when the process is ready, 0 when the timer thread did not start; every
// other failure ends the process inside QORHSError.
LONG QORHSInitialize(const char* commandLine);
void QORHSFinalize();
// The debug output window, when one is open (installed by the application;
// null: none). The teardown closes it: destroyed when it is the calling
// thread's, else told to destroy itself (CMSG_DESTROYWND posted).
using QORHSDebugWindowProc = HWND (*)();
void QORHSSetDebugWindowProc(QORHSDebugWindowProc proc);
void QORHSCloseDebugOutputWindow();
// The whole run; returns the exit code.
int QORHSMain(const char* commandLine);
// Entry: QORHSMain inside a catch-all handler (-1 on an exception).
int WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int showCommand);
// Builds the command line after the program name from argv (Windows quoting)
// and runs WinMain.
int QORHSRunFromArgv(int argc, char** argv);
