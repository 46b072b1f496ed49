// System members of the QORHS object for the keyboard, the mouse and the
// screen (synthetic key input, key and button states, the cursor, monitor
// and scroll-bar metrics), text measuring (markup text, and HTML text
// through the page's own measuring function), image resizing through GDI+,
// notification-area icons (script handles of kind 18) and app-bar docking
// of a container window.
#pragma once
#include "core/sharedhandle.h"
#include "ui/container_record.h"

#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <vector>

// Installs the members and the destruction of kind-18 handles.
void QORInstallSystemInputMembers();

// The notification-area icon records, known by registry ids (the icon's
// uID, never an address). A new record holding a copy of the container
// handle: its id.
DWORD TrayIconRecordInit(const SharedHandle<QORBASECONTAINER>& container);
// Under the list's lock the record leaves the list; then its icon leaves the
// notification area, its icon is destroyed and its container handle
// released. False when the record was not listed (removed already).
struct TrayRecord;
bool TrayIconRemove(TrayRecord* record);
// TrayIconRemove of the record with the id, which then goes; false for an
// unknown id.
bool TrayIconRecordDelete(DWORD id);
// The ids of the records shown, newest first.
std::vector<DWORD> TrayIconList();

// Writes the bitmap as a BMP file of the bitmap's own depth (with its colour
// table up to 8 bits); a failed write leaves no file.
bool SaveBitmapToFile(HBITMAP bitmap, const char* path);
