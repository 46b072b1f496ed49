// Mouse, focus and timer input of a skinned window's caption buttons, and
// the tips of the skin's layers.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

struct QORBASESKIN;

// Feeds the message to the caption-button state machine; on WM_NCHITTEST
// also hides the tooltip when the tip layer under the cursor changes.
// Always 0: the caller goes on with its normal handling.
int SkinButtonsMouseInput(HWND window, UINT message, WPARAM wParam);
// Whether a click at the cursor passes through the window's own skin: its
// layers with pictures are tested there and none is hit. A window without a
// skin of its own, or whose skin has no picture to test, takes every click.
bool SkinLetsClickThrough(HWND window);
// The topmost present layer under the cursor (after a hit test) that has a
// tip text; -1 for none.
LONG SkinTipLayerUnderCursor(const QORBASESKIN* skin);
// Answers the tooltip's TTN_GETDISPINFOA for the window with the tip text
// of the layer last found under the cursor; false when there is none.
bool SkinAnswerTipText(HWND window, LPARAM dispInfo);
