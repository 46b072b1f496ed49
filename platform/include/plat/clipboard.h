// The clipboard of this process: data handles by format, held between
// OpenClipboard and CloseClipboard by one thread at a time.
//
// Differs from Windows: the clipboard is the process's own; no other program
// sees what is put on it or puts anything there. No format is synthesised
// from another (CF_TEXT is not turned into CF_UNICODETEXT or back), and no
// owner or viewer windows receive clipboard messages.
#pragma once
#include <plat/types.h>

#ifndef CF_TEXT
#define CF_TEXT 1u
#endif
#ifndef ERROR_CLIPBOARD_NOT_OPEN
#define ERROR_CLIPBOARD_NOT_OPEN 1418u
#endif

// Opens the clipboard for the calling thread (the window may be null).
// FALSE with ERROR_ACCESS_DENIED while another thread holds it open; the
// thread that holds it may open it again.
BOOL OpenClipboard(HWND owner);
// Closes it; FALSE with ERROR_CLIPBOARD_NOT_OPEN when the caller does not hold it.
BOOL CloseClipboard();
// Frees every format's data; FALSE with ERROR_CLIPBOARD_NOT_OPEN when the
// caller does not hold the clipboard.
BOOL EmptyClipboard();
// Puts a global block (GlobalAlloc) on the clipboard under the format, which
// then owns it and frees the block it replaces; the handle, or null with
// ERROR_CLIPBOARD_NOT_OPEN when the caller does not hold the clipboard, or
// with ERROR_INVALID_PARAMETER for format 0 or a null handle.
HANDLE SetClipboardData(UINT format, HANDLE data);
// The clipboard's block for the format (still owned by the clipboard), or
// null: not held by the caller (ERROR_CLIPBOARD_NOT_OPEN), or no such data.
HANDLE GetClipboardData(UINT format);
// Whether data of the format is on the clipboard; needs no open clipboard.
BOOL IsClipboardFormatAvailable(UINT format);
