// The standard controls: window classes "STATIC" (a text), "BUTTON" (push
// buttons, check boxes, radio buttons, owner-drawn buttons), "EDIT" (single-
// and multi-line text fields, password fields) and "COMBOBOX" (a drop-down
// list of strings) and "LISTBOX" (a scrolling list of strings or owner-drawn
// entries with one selection). They tell their parent with WM_COMMAND, the notification
// code in the high word of wParam and the control's window as lParam; an
// owner-drawn button or list box asks its parent to paint it with WM_DRAWITEM
// (and a list box to measure its entries with WM_MEASUREITEM). Headless:
// painted plainly in the window font (WM_SETFONT), else DEFAULT_GUI_FONT.
#pragma once
#include <plat/header.h>
#include <plat/types.h>
#include <plat/user.h>

#define WC_STATICA "STATIC"
#define WC_BUTTONA "BUTTON"
#define WC_EDITA "EDIT"
#define WC_COMBOBOXA "COMBOBOX"
#define WC_LISTBOXA "LISTBOX"

#ifndef WM_GETDLGCODE
#define WM_GETDLGCODE 0x0087u
#endif
#ifndef DLGC_WANTARROWS
#define DLGC_WANTARROWS 0x0001u
#endif
#define DLGC_WANTTAB 0x0002u
#define DLGC_WANTALLKEYS 0x0004u
#define DLGC_WANTMESSAGE 0x0004u
#define DLGC_HASSETSEL 0x0008u
#define DLGC_DEFPUSHBUTTON 0x0010u
#define DLGC_UNDEFPUSHBUTTON 0x0020u
#define DLGC_RADIOBUTTON 0x0040u
#define DLGC_WANTCHARS 0x0080u
#define DLGC_STATIC 0x0100u
#define DLGC_BUTTON 0x2000u

#define VK_SPACE 0x20
#ifndef MAKEWPARAM
#define MAKEWPARAM(lo, hi) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(lo, hi))))
#endif

// ---- STATIC ----
#define SS_LEFT 0x0000u
#define SS_CENTER 0x0001u
#define SS_RIGHT 0x0002u
#define SS_TYPEMASK 0x001Fu
#define SS_NOTIFY 0x0100u
#define STN_CLICKED 0

// ---- BUTTON ----
#define BS_PUSHBUTTON 0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_CHECKBOX 0x0002u
#define BS_AUTOCHECKBOX 0x0003u
#define BS_RADIOBUTTON 0x0004u
#define BS_AUTORADIOBUTTON 0x0009u
#define BS_OWNERDRAW 0x000Bu
#define BS_TYPEMASK 0x000Fu

#define BST_UNCHECKED 0x0000u
#define BST_CHECKED 0x0001u
#define BST_PUSHED 0x0004u
#define BST_FOCUS 0x0008u

#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_SETSTYLE 0x00F4u
#define BM_CLICK 0x00F5u

#define BN_CLICKED 0

#ifndef ODS_SELECTED
#define ODS_SELECTED 0x0001u
#endif
#define ODS_DISABLED 0x0004u
#define ODS_CHECKED 0x0008u
#define ODS_FOCUS 0x0010u

// ---- EDIT ----
#define ES_LEFT 0x0000u
#define ES_MULTILINE 0x0004u
#define ES_AUTOVSCROLL 0x0040u
#define ES_AUTOHSCROLL 0x0080u
#define ES_READONLY 0x0800u
#define ES_WANTRETURN 0x1000u
#define ES_NUMBER 0x2000u

#define EM_GETMODIFY 0x00B8u
#define EM_SETMODIFY 0x00B9u
#define EM_GETLINECOUNT 0x00BAu
#define EM_LINEINDEX 0x00BBu
#define EM_LINEFROMCHAR 0x00C9u
#define EM_LINELENGTH 0x00C1u
#define EM_REPLACESEL 0x00C2u
#define EM_GETLINE 0x00C4u
#define EM_LIMITTEXT 0x00C5u
// One level of undo: the state before the last change (a run of typed
// characters counts as one change); undoing twice redoes.
#define EM_CANUNDO 0x00C6u
#define EM_UNDO 0x00C7u
#define EM_EMPTYUNDO 0x00CDu
#define EM_SETPASSWORDCHAR 0x00CCu
#define EM_SETREADONLY 0x00CFu
#define EM_GETPASSWORDCHAR 0x00D2u
#define EM_GETLIMITTEXT 0x00D5u

#define EN_SETFOCUS 0x0100u
#define EN_KILLFOCUS 0x0200u
#define EN_CHANGE 0x0300u
#define EN_MAXTEXT 0x0501u

// ---- COMBOBOX ----
// Every style shows a drop-down list; the text is the selected item's.
#define CBS_SIMPLE 0x0001u
#define CBS_DROPDOWN 0x0002u
#define CBS_DROPDOWNLIST 0x0003u
#define CBS_SORT 0x0100u
#define CBS_HASSTRINGS 0x0200u
#define CBS_NOINTEGRALHEIGHT 0x0400u

#define CB_ERR (-1)
#define CB_DELETESTRING 0x0144u
#define CB_GETCOUNT 0x0146u
#define CB_GETCURSEL 0x0147u
#define CB_GETLBTEXT 0x0148u
#define CB_GETLBTEXTLEN 0x0149u
#define CB_INSERTSTRING 0x014Au
#define CB_RESETCONTENT 0x014Bu
#define CB_FINDSTRING 0x014Cu
#define CB_SHOWDROPDOWN 0x014Fu
#define CB_GETITEMDATA 0x0150u
#define CB_SETITEMDATA 0x0151u

#define CBN_SELCHANGE 1
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8

// ---- LISTBOX ----
// One selection. Owner-drawn lists measure once at creation (fixed) or each
// entry as it is added (variable); without LBS_HASSTRINGS an owner-drawn
// entry is its item data, LBS_SORT then asks the parent with WM_COMPAREITEM
// and inserts before the first entry it answers 1 for (searching by halves,
// so a parent that always answers -1 keeps the order of insertion). Entries of owner-drawn
// lists are announced with WM_DELETEITEM when they go.
#define LBS_NOTIFY 0x0001u
#define LBS_SORT 0x0002u
#define LBS_OWNERDRAWFIXED 0x0010u
#define LBS_OWNERDRAWVARIABLE 0x0020u
#define LBS_HASSTRINGS 0x0040u
#define LBS_NOINTEGRALHEIGHT 0x0100u
#define LBS_WANTKEYBOARDINPUT 0x0400u

#define LB_OKAY 0
#define LB_ERR (-1)
#define LB_ADDSTRING 0x0180u
#define LB_INSERTSTRING 0x0181u
#define LB_DELETESTRING 0x0182u
#define LB_RESETCONTENT 0x0184u
#define LB_SETCURSEL 0x0186u
#define LB_GETSEL 0x0187u
#define LB_GETCURSEL 0x0188u
#define LB_GETTEXT 0x0189u
#define LB_GETTEXTLEN 0x018Au
#define LB_GETCOUNT 0x018Bu
#define LB_SELECTSTRING 0x018Cu
#define LB_GETTOPINDEX 0x018Eu
#define LB_FINDSTRING 0x018Fu
#define LB_SETTOPINDEX 0x0197u
#define LB_GETITEMRECT 0x0198u
#define LB_GETITEMDATA 0x0199u
#define LB_SETITEMDATA 0x019Au
#define LB_SETCARETINDEX 0x019Eu
#define LB_GETCARETINDEX 0x019Fu
#define LB_SETITEMHEIGHT 0x01A0u
#define LB_GETITEMHEIGHT 0x01A1u
#define LB_FINDSTRINGEXACT 0x01A2u
#define LB_ITEMFROMPOINT 0x01A9u

#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2
#define LBN_SETFOCUS 4
#define LBN_KILLFOCUS 5

#define WM_DELETEITEM 0x002Du
#define WM_VKEYTOITEM 0x002Eu
#define WM_COMPAREITEM 0x0039u
#ifndef ODA_SELECT
#define ODA_SELECT 0x0002u
#define ODA_FOCUS 0x0004u
#endif

struct COMPAREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  HWND hwndItem;
  UINT itemID1;
  ULONG_PTR itemData1;
  UINT itemID2;
  ULONG_PTR itemData2;
  DWORD dwLocaleId;
};

struct DELETEITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  HWND hwndItem;
  ULONG_PTR itemData;
};

namespace plat {
// Registers "STATIC", "BUTTON", "EDIT", "COMBOBOX", "LISTBOX" and the combo box's list
// window for the process (again: TRUE), and gives dialogs their fonts.
BOOL RegisterStandardControlClasses();
}  // namespace plat
