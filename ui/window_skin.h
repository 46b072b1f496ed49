// A window taking its skin: styles that leave the caption and borders to the
// skin, the window's font, its subclassed children and, when the skin has
// layer tips, one tooltip control.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>
#include <plat/user.h>

struct QORBASESKIN;

// Window flags read here besides those of ui/window_records.h.
constexpr DWORD QORWF_TASKBAR = 0x80000;     // shown on the taskbar (application window)
constexpr DWORD QORWF_RESIZABLE = 0x400000;  // the user may size the window

// Adjusts the window to its skin; false when the window has no base window.
bool CreateToolTipWindow(HWND window, const char* title, const SharedHandle<QORBASESKIN>& skin);
// Registers the window as the tooltip's one tool (text asked for through
// TTN_GETDISPINFOA) and makes the tooltip topmost; answers the tooltip.
HWND ToolTipAddTool(HWND window, HWND toolTip);
// True when a present layer of the skin has a tip text.
bool SkinHasLayerTips(const QORBASESKIN* skin);

// A window showing an image (an icon static, an image body): the skin layer
// loads the picture, keeps it on the window in "QORIMAGE::MARSHAL" and
// reports its size. Installed by the skin layer; null uninstalls; answers
// the previous procedure.
using QORWindowImageProc = BOOL (*)(HWND window, const char* image, int* width, int* height);
QORWindowImageProc QORSetWindowImageProc(QORWindowImageProc proc);
// Marks the window "TRANSPARENT" and loads the image through the installed
// procedure: 1 with the image's width and height, 0 (sizes 0) when nothing
// was loaded or no procedure is installed.
BOOL LoadWindowImage(HWND window, const char* image, int* width, int* height);
// Releases the image a window holds, once.
void ReleaseWindowImage(HWND window);

struct TOOLINFOA;
// Draws the close mark of a script tip onto the tip window's DC (window
// coordinates): an "x" right-aligned in the bubble of the tool, inside the
// tip's margins, in its text colour and the default UI font at weight 700,
// with a transparent background.
void ToolTipDrawCloseMark(HWND tip, HDC dc, const TOOLINFOA* tool);
