// The open, save and folder dialogs: modal dialogs made from an in-memory
// template over the standard controls and the list view. Each shows the
// entries of one folder (folders first, marked with a trailing "/"; files
// matching the chosen filter), a name field, the filter list (file dialogs),
// "Abrir pasta" to enter the selected folder (or ".." for the parent, or a
// folder typed in the name field), OK and Cancel; the dialog manager gives
// Tab, Enter (OK) and Escape (Cancel). Hidden entries (names starting with
// ".") are not listed. The dialogs never change the process's current
// folder and never open or run what they list.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_NOCHANGEDIR 0x00000008u
#define OFN_ALLOWMULTISELECT 0x00000200u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_EXPLORER 0x00080000u
#define OFN_NODEREFERENCELINKS 0x00100000u
#define OFN_ENABLESIZING 0x00800000u

#define CDERR_DIALOGFAILURE 0xFFFFu
#define CDERR_STRUCTSIZE 0x0001u
#define FNERR_BUFFERTOOSMALL 0x3003u

struct OPENFILENAMEA {
  DWORD lStructSize;
  HWND hwndOwner;
  HINSTANCE hInstance;
  LPCSTR lpstrFilter;  // pairs of description and patterns (";"-separated), each NUL-ended; a second NUL ends
  LPSTR lpstrCustomFilter;
  DWORD nMaxCustFilter;
  DWORD nFilterIndex;  // 1-based; 0 is taken as 1
  LPSTR lpstrFile;     // in: initial name or path; out: the choice
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  WORD nFileOffset;
  WORD nFileExtension;
  LPCSTR lpstrDefExt;
  LPARAM lCustData;
  void* lpfnHook;  // not called
  LPCSTR lpTemplateName;
};
using LPOPENFILENAMEA = OPENFILENAMEA*;

// The open dialog. The starting folder is lpstrInitialDir, else the folder
// part of lpstrFile (a folder named there whole is the starting folder; a
// file's name goes into the name field), else the current folder. TRUE with
// the choice in lpstrFile: one full path (nFileOffset at its name,
// nFileExtension after the last "." of the name, at the ending NUL without
// one), or with OFN_ALLOWMULTISELECT and several files the folder, then each
// name, each NUL-ended and the list ended by a second NUL (nFileExtension 0);
// nFilterIndex is the filter in use. FALSE on Cancel (CommDlgExtendedError
// 0) or with FNERR_BUFFERTOOSMALL when the choice does not fit nMaxFile (the
// first two bytes then hold the size needed).
BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
// The save dialog: the same, one file; OFN_OVERWRITEPROMPT asks before an
// existing file is chosen.
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
// The reason the last dialog of this thread answered FALSE (0: cancelled).
DWORD CommDlgExtendedError();

// ---- the folder dialog ----
#define BIF_RETURNONLYFSDIRS 0x00000001u
#define BIF_RETURNFSANCESTORS 0x00000008u
#define BIF_EDITBOX 0x00000010u
#define BIF_NEWDIALOGSTYLE 0x00000040u
#define BIF_BROWSEINCLUDEURLS 0x00000080u
#define BIF_BROWSEINCLUDEFILES 0x00004000u

#define BFFM_INITIALIZED 1u

// An item list is task memory holding one absolute path; free it with
// CoTaskMemFree (or ILFree).
struct ITEMIDLIST;
using LPITEMIDLIST = ITEMIDLIST*;
using LPCITEMIDLIST = const ITEMIDLIST*;
using BFFCALLBACK = int (*)(HWND dialog, UINT msg, LPARAM lParam, LPARAM data);

struct BROWSEINFOA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;  // starting folder; null: the current folder
  LPSTR pszDisplayName;    // out: the chosen entry's name (MAX_PATH characters)
  LPCSTR lpszTitle;        // the instruction above the list
  UINT ulFlags;
  BFFCALLBACK lpfn;  // called with BFFM_INITIALIZED once the dialog is made
  LPARAM lParam;
  int iImage;
};

// The folder dialog: lists folders (and files with BIF_BROWSEINCLUDEFILES);
// the name field shows with BIF_EDITBOX. OK answers the selected entry, the
// folder typed in the name field, or the listed folder itself when nothing
// is selected; null on Cancel.
LPITEMIDLIST SHBrowseForFolderA(BROWSEINFOA* info);
// Copies the item list's path (MAX_PATH characters with the NUL); FALSE for
// a null list or a path that does not fit.
BOOL SHGetPathFromIDListA(LPCITEMIDLIST list, LPSTR path);
// An item list for a path (null for an empty one); freed with ILFree.
LPITEMIDLIST ILCreateFromPathA(LPCSTR path);
void ILFree(LPITEMIDLIST list);

// Control ids of the dialogs.
#define QOR_DLG_FOLDERTEXT 1088  // the folder shown (a static text)
#define QOR_DLG_INSTRUCTION 1089 // the folder dialog's instruction
#define QOR_DLG_LIST 1120        // the folder's entries (list view)
#define QOR_DLG_FILTER 1136      // the filter list (combo box)
#define QOR_DLG_NAME 1152        // the name field (edit)
#define QOR_DLG_OPENFOLDER 1160  // "Abrir pasta"
