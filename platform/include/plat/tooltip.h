// The tooltip control, window class "tooltips_class32". Tools are keyed by
// (window, id); a tool whose text is LPSTR_TEXTCALLBACKA asks its window
// with WM_NOTIFY / TTN_GETDISPINFOA each time the tip shows. Tools with
// TTF_SUBCLASS are watched through the window manager's message observer,
// so the tool window's own subclassing is left alone; other tools get their
// mouse messages through TTM_RELAYEVENT. A tip shows after the initial delay
// (500 ms unless TTM_SETDELAYTIME changes it) of hovering over its tool on
// the platform clock, beside the cursor, and hides when the mouse leaves the
// tool, on a button press and on TTM_POP. Tracking tools (TTF_TRACK) show
// only through TTM_TRACKACTIVATE, at the point of TTM_TRACKPOSITION.
// A title (TTM_SETTITLEA) shows in bold on a line of its own above the
// text, after its icon (info, warning or error) when it has one.
// Headless: the tip is painted plainly (fill, 1-pixel border, text).
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#define TOOLTIPS_CLASSA "tooltips_class32"

#define TTS_ALWAYSTIP 0x01u
#define TTS_NOPREFIX 0x02u
#define TTS_NOANIMATE 0x10u
#define TTS_NOFADE 0x20u
#define TTS_BALLOON 0x40u

#define TTF_IDISHWND 0x0001u
#define TTF_CENTERTIP 0x0002u
#define TTF_SUBCLASS 0x0010u
#define TTF_TRACK 0x0020u
#define TTF_ABSOLUTE 0x0080u
#define TTF_TRANSPARENT 0x0100u

#define TTDT_AUTOMATIC 0
#define TTDT_RESHOW 1
#define TTDT_AUTOPOP 2
#define TTDT_INITIAL 3

#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_SETDELAYTIME (WM_USER + 3)
#define TTM_ADDTOOLA (WM_USER + 4)
#define TTM_DELTOOLA (WM_USER + 5)
#define TTM_NEWTOOLRECTA (WM_USER + 6)
#define TTM_RELAYEVENT (WM_USER + 7)
#define TTM_GETTOOLINFOA (WM_USER + 8)
#define TTM_SETTOOLINFOA (WM_USER + 9)
#define TTM_HITTESTA (WM_USER + 10)
#define TTM_GETTEXTA (WM_USER + 11)
#define TTM_UPDATETIPTEXTA (WM_USER + 12)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_ENUMTOOLSA (WM_USER + 14)
#define TTM_GETCURRENTTOOLA (WM_USER + 15)
#define TTM_TRACKACTIVATE (WM_USER + 17)
#define TTM_TRACKPOSITION (WM_USER + 18)
#define TTM_SETTIPBKCOLOR (WM_USER + 19)
#define TTM_SETTIPTEXTCOLOR (WM_USER + 20)
#define TTM_GETDELAYTIME (WM_USER + 21)
#define TTM_GETTIPBKCOLOR (WM_USER + 22)
#define TTM_GETTIPTEXTCOLOR (WM_USER + 23)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24)
#define TTM_GETMAXTIPWIDTH (WM_USER + 25)
#define TTM_SETMARGIN (WM_USER + 26)
#define TTM_GETMARGIN (WM_USER + 27)
#define TTM_POP (WM_USER + 28)
#define TTM_UPDATE (WM_USER + 29)
#define TTM_GETBUBBLESIZE (WM_USER + 30)
#define TTM_SETTITLEA (WM_USER + 32)

// Title icons of TTM_SETTITLEA.
#define TTI_NONE 0
#define TTI_INFO 1
#define TTI_WARNING 2
#define TTI_ERROR 3

#define TTN_FIRST (0U - 520U)
#define TTN_GETDISPINFOA (TTN_FIRST - 0)
#define TTN_SHOW (TTN_FIRST - 1)
#define TTN_POP (TTN_FIRST - 2)

#define LPSTR_TEXTCALLBACKA (reinterpret_cast<LPSTR>(static_cast<intptr_t>(-1)))

#ifndef WM_SETFONT
#define WM_SETFONT 0x0030u
#endif
#ifndef WM_MOUSEACTIVATE
#define WM_MOUSEACTIVATE 0x0021u
#endif
#ifndef MA_NOACTIVATE
#define MA_NOACTIVATE 3
#endif
#ifndef MA_NOACTIVATEANDEAT
#define MA_NOACTIVATEANDEAT 4
#endif
#ifndef WM_NCMOUSEMOVE
#define WM_NCMOUSEMOVE 0x00A0u
#endif
#ifndef WM_MBUTTONDOWN
#define WM_MBUTTONDOWN 0x0207u
#endif
#ifndef WM_MOUSELEAVE
#define WM_MOUSELEAVE 0x02A3u
#endif

struct TOOLINFOA {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;       // the window that owns the tool (gets the notifications)
  UINT_PTR uId;    // the tool's id; the tool window with TTF_IDISHWND
  RECT rect;       // in hwnd's client coordinates (not used with TTF_IDISHWND)
  HINSTANCE hinst;
  LPSTR lpszText;  // text, or LPSTR_TEXTCALLBACKA
  LPARAM lParam;
  void* lpReserved;
};

struct TTHITTESTINFOA {
  HWND hwnd;
  POINT pt;
  TOOLINFOA ti;
};

struct NMTTDISPINFOA {
  NMHDR hdr;  // idFrom: the tool's id
  LPSTR lpszText;
  char szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
};

namespace plat {
// Registers "tooltips_class32" for the process (again: TRUE); the
// container registers it with its own window classes.
BOOL RegisterToolTipClass();
}  // namespace plat
