// The texts of the file and folder dialogs and of tips: the filter list the
// open and save dialogs take, their flags, the quoted path list a choice
// hands to script, and the icon and title a tip's heading names.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>

// Open dialog: OFN_ENABLESIZING, OFN_EXPLORER, OFN_FILEMUSTEXIST,
// OFN_PATHMUSTEXIST, OFN_NOCHANGEDIR. Save adds OFN_OVERWRITEPROMPT.
constexpr DWORD kQOROpenDialogFlags = 0x881808;
constexpr DWORD kQORSaveDialogFlags = 0x88180A;

// The open dialog's flags for script options: bit 0 multiple selection
// (0x200), bit 1 links not followed (0x100000), bit 2 read-only box hidden
// (0x4). The save dialog takes no options.
DWORD QOROpenDialogFlags(LONG options);
// The folder dialog's flags: file-system folders only, an edit box and the
// new dialog style (0x51); option bit 0 includes files (0x4000), bit 1
// addresses (0x80), bit 2 returns file-system ancestors (0x8).
UINT QORFolderDialogFlags(LONG options);

// Script's filter text ("Text:*.txt,*.log;All:*": entries separated by
// semicolons, each a description, a colon and its patterns separated by
// commas) as the dialog's list: description and patterns (separated by
// semicolons) each ended by a NUL, the list by a second NUL.
std::string QORDialogFilterList(const std::string& script);

// The text a file choice hands to script: one quoted path, or with several
// files the folder joined to each name, quoted, separated by commas, in the
// order the buffer lists them. buffer holds the full path of one file, or
// the folder and the names each ended by a NUL and the list by a second NUL;
// size bounds the reading. extensionOffset is the dialog's offset of the
// file extension (0 when several files were chosen or the one chosen has
// no extension).
std::string QORFileChoiceText(const char* buffer, size_t size, WORD extensionOffset);

// A tip's heading: "info", "warning" or "error" (any case) and a comma
// outside double quotes before the title give icons 1, 2 and 3 and the rest,
// trimmed of blanks, as the title; anything else is all title, icon 0.
void QORTipHeading(const std::string& text, int* icon, std::string* title);
