// Test hook of the open, save and folder dialogs: the dialogs made while a
// watch lives, for a test to drive with messages from its own thread.
#pragma once
#include <plat/types.h>

namespace plat::commdlg {

class ScopedDialogWatch {
 public:
  ScopedDialogWatch();
  ~ScopedDialogWatch();
  ScopedDialogWatch(const ScopedDialogWatch&) = delete;
  ScopedDialogWatch& operator=(const ScopedDialogWatch&) = delete;
  // The next dialog made (in order of making), waiting at most limitMs for
  // one; null when none came.
  HWND Next(DWORD limitMs = 120000);
};

}  // namespace plat::commdlg
