// The header control ("SysHeader32"): a row of column items with text,
// width, format and parameter; the item messages, hit testing, layout, the
// divider tracking and clicks of the user with their WM_NOTIFY notices, and
// plain or owner-drawn painting into the device context of WM_PRINTCLIENT
// (or of WM_PAINT's wParam).
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

// Notification header of WM_NOTIFY (wParam: the sender's control id).
#ifndef WM_NOTIFY
#define WM_NOTIFY 0x004Eu
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
using LPNMHDR = NMHDR*;
#endif
#ifndef NM_RCLICK
#define NM_RCLICK (0u - 5u)
#endif

#ifndef WM_DRAWITEM
#define WM_DRAWITEM 0x002Bu
struct DRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
};
#define ODA_DRAWENTIRE 0x0001u
#define ODS_SELECTED 0x0001u
#endif
#ifndef ODT_HEADER
#define ODT_HEADER 100u
#endif
#ifndef WM_SETFONT
#define WM_SETFONT 0x0030u
#endif
#ifndef WM_PRINTCLIENT
#define WM_PRINTCLIENT 0x0318u
#endif

#define WC_HEADERA "SysHeader32"

#define HDS_HORZ 0x0000u
#define HDS_BUTTONS 0x0002u
#define HDS_HOTTRACK 0x0004u
#define HDS_HIDDEN 0x0008u
#define HDS_FULLDRAG 0x0080u

struct HDITEMA {
  UINT mask;
  int cxy;
  LPSTR pszText;
  HBITMAP hbm;
  int cchTextMax;
  int fmt;
  LPARAM lParam;
  int iImage;
  int iOrder;
};
#define HDI_WIDTH 0x0001u
#define HDI_TEXT 0x0002u
#define HDI_FORMAT 0x0004u
#define HDI_LPARAM 0x0008u
#define HDI_ORDER 0x0080u

#define HDF_LEFT 0x0000
#define HDF_RIGHT 0x0001
#define HDF_CENTER 0x0002
#define HDF_JUSTIFYMASK 0x0003
#define HDF_STRING 0x4000
#define HDF_OWNERDRAW 0x8000

struct HDHITTESTINFO {
  POINT pt;
  UINT flags;
  int iItem;
};
#define HHT_NOWHERE 0x0001u
#define HHT_ONHEADER 0x0002u
#define HHT_ONDIVIDER 0x0004u
#define HHT_ABOVE 0x0100u
#define HHT_BELOW 0x0200u
#define HHT_TORIGHT 0x0400u
#define HHT_TOLEFT 0x0800u

struct HDLAYOUT {
  RECT* prc;
  WINDOWPOS* pwpos;
};

#define HDM_FIRST 0x1200u
#define HDM_GETITEMCOUNT (HDM_FIRST + 0)
#define HDM_INSERTITEMA (HDM_FIRST + 1)
#define HDM_DELETEITEM (HDM_FIRST + 2)
#define HDM_GETITEMA (HDM_FIRST + 3)
#define HDM_SETITEMA (HDM_FIRST + 4)
#define HDM_LAYOUT (HDM_FIRST + 5)
#define HDM_HITTEST (HDM_FIRST + 6)
#define HDM_GETITEMRECT (HDM_FIRST + 7)

struct NMHEADERA {
  NMHDR hdr;
  int iItem;
  int iButton;
  HDITEMA* pitem;
};
#define HDN_ITEMCHANGINGA (0u - 300u)
#define HDN_ITEMCHANGEDA (0u - 301u)
#define HDN_ITEMCLICKA (0u - 302u)
#define HDN_ITEMDBLCLICKA (0u - 303u)
#define HDN_DIVIDERDBLCLICKA (0u - 305u)
#define HDN_BEGINTRACKA (0u - 306u)
#define HDN_ENDTRACKA (0u - 307u)
#define HDN_TRACKA (0u - 308u)

namespace plat {
// Registers "SysHeader32"; TRUE also when the class is registered already.
BOOL RegisterHeaderControlClass();
// Half the width of the zone around an item's right edge that grabs its
// divider, in pixels.
constexpr int kHeaderDividerGrip = 4;
}  // namespace plat
