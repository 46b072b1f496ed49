// Test hooks of drag and drop (tests only).
#pragma once
#include <plat/dragdrop.h>

#include <functional>
#include <string>
#include <vector>

namespace plat::testing {

// Called on DoDragDrop's thread at the start of every turn of its loop with
// the turn number (from 0); tests drive the synthetic mouse and keyboard
// from it. The loop does not wait for messages while a hook is set. Null
// removes the hook.
void SetDragTurnHook(std::function<void(int turn)> hook);

// Drops data of one format as another program would: moves the cursor to
// the screen point, then tells the registered drop target under it (as
// DoDragDrop finds it) DragEnter, DragOver and, unless the effect became
// DROPEFFECT_NONE, Drop (else DragLeave). The data object offers only that
// format, in a global block holding the bytes as given. Answers the
// target's Drop result (S_FALSE when it refused the drop at DragOver) or
// DRAGDROP_E_NOTREGISTERED with no target; *effect gets the final effect.
HRESULT DropFromOtherProgram(POINT at, UINT format, const std::string& bytes, DWORD keyState, DWORD* effect);
// A CF_HDROP list of ANSI names, and a CF_TEXT text (zero-terminated).
HRESULT DropFilesFromOtherProgram(POINT at, const std::vector<std::string>& files, DWORD* effect);
HRESULT DropTextFromOtherProgram(POINT at, const std::string& text, DWORD* effect);

}  // namespace plat::testing
