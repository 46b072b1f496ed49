// Client side of instance messaging: open another instance's pipe, send one
// finished message text, close.
#pragma once
#include <plat/types.h>

// Result codes of IPCMsgSendText.
constexpr DWORD kIPCSendOk = 0;
constexpr DWORD kIPCSendNoPipe = 1;
constexpr DWORD kIPCSendNoMessageMode = 2;
constexpr DWORD kIPCSendWriteFailed = 4;

// Opens "\\.\pipe\<name>" for reading and writing; while every instance is
// busy, waits up to 100 ms for one (at most maxWaits times). An empty name or
// any failure gives INVALID_HANDLE_VALUE with the last error of the last try
// (2: no such pipe, 231: still busy).
HANDLE IPCMsgOpenPipe(const char* name, DWORD maxWaits = 300);
// One synchronous write of the text up to its first zero byte: 0 written, 4 failed.
DWORD PipeWriteText(HANDLE pipe, const char* text);
// Sends text (up to its first zero byte) as one message to the named pipe.
DWORD IPCMsgSendText(const char* text, const char* name);
