// The record of one container message box, reachable from the box window
// through the property "MESSAGEBOX::DATA", and the activation of the links
// shown in boxes and other container windows.
#pragma once
#include "core/record.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>

struct QORTextOutRecord;

// One box (tag "+QORMESSAGEBOX"): what the caller asked for and what the box
// gives back.
struct QORMESSAGEBOX {
  QORRecordHeader header;
  HWND box = nullptr;
  HWND owner = nullptr;   // as the caller named it (may be null)
  HWND parent = nullptr;  // the owner with option 0x40, else the owner's top-level window
  DWORD type = 0;
  DWORD options = 0;
  std::string text, title, labels[3], checkBox, body, link, details, icon, callback;
  VARIANT value;  // the caller's value kept with the box (cleared with the record)
  int result = 0;
  int checkState = 0;
  std::string input;

  QORMESSAGEBOX();
  ~QORMESSAGEBOX();
  QORMESSAGEBOX(const QORMESSAGEBOX&) = delete;
  QORMESSAGEBOX& operator=(const QORMESSAGEBOX&) = delete;
};

// Records alive (tests).
LONG MessageBoxRecordsAlive();

// The live record in the "MESSAGEBOX::DATA" property of a window of this
// process; null for any other value.
QORMESSAGEBOX* MessageBoxFromWindow(HWND window);

// Runs a link's script ("js:" and "javascript:" addresses) in the browser
// container that owns the window, in place of the default: the script is
// posted (PostAsyncScript) to the window of the nearest container up the
// owner chain.
using QORLinkScriptProc = void (*)(HWND window, const char* script);
QORLinkScriptProc QORSetLinkScriptProc(QORLinkScriptProc proc);

// Activates the link item under the cursor (the item index in *itemState):
// 0 when no item is there, else 1. Script addresses run in the container of
// the window, or of the box's owner when the window is a control of a box;
// "mailto:", "http:", "https:" and "www." addresses open through the shell;
// any other address does nothing.
int MessageBoxLinkActivate(const QORTextOutRecord* items, HWND window, const int* itemState);
