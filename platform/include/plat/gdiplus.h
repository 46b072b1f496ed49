// GDI+ session start and end. The headless desktop draws through GDI+ calls
// that need no session state, so a session is a token and a count.
#pragma once
#include <plat/types.h>

namespace Gdiplus {

enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
};

using DebugEventProc = void (*)(int level, char* message);
using NotificationHookProc = Status (*)(ULONG_PTR* token);
using NotificationUnhookProc = void (*)(ULONG_PTR token);

struct GdiplusStartupInput {
  UINT GdiplusVersion = 1;
  DebugEventProc DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
};

// Opens a session: version 1 only (else UnsupportedGdiplusVersion); a null
// token or input, or a suppressed background thread without an output record
// to take the hooks, InvalidParameter. With SuppressBackgroundThread the output
// receives hooks that succeed and do nothing (there is no background thread).
Status GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
// Closes the session of the token; an unknown token is ignored.
void GdiplusShutdown(ULONG_PTR token);

}  // namespace Gdiplus
