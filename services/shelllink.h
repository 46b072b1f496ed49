// Shortcut files: the shell link binary format (a header, the target's
// location, the texts and an empty extra-data list), written and read
// without a shell object.
#pragma once
#include <plat/types.h>

#include <cstddef>

// What a shortcut holds; texts are ANSI, NUL-terminated, cut to their fields.
struct QORSHORTCUT {
  char target[261];
  char description[513];
  char iconPath[261];
  char workingFolder[261];
  char arguments[516];
  int32_t iconIndex;
  int32_t showCommand;  // SW_ value; 0: not set (a shortcut stores 1)
  uint16_t hotKey;
};

// Writes the shortcut file (created or replaced). Each text is stored only when
// it is not empty; the icon location (path and index) only with an icon path. 1, or 0 with the
// last error (texts longer than their fields give 87).
BOOL WriteShellLink(const char* shortcutPath, const QORSHORTCUT* link);
// Reads a shortcut file into link (cleared first). 1, or 0 with the last error
// (13 for bytes that are not a shortcut).
BOOL ReadShellLink(const char* shortcutPath, QORSHORTCUT* link);
// The reader's parser over bytes in memory: 1 when they are a shortcut.
BOOL ParseShellLink(const uint8_t* data, size_t size, QORSHORTCUT* link);
