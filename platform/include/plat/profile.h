// Private profile (INI) files with the Windows rules.
#pragma once
#include <plat/types.h>

// Sets, adds or deletes a key of a section of an INI file and writes the file
// back whole, replacing it atomically (a new file beside it, then a rename):
// - a missing file is created; a missing section is added at the end and a
//   missing key after the last key line of its section;
// - a null value deletes the key, a null key deletes the whole section;
// - sections and keys match without regard to case, trimmed of blanks and tabs;
// - lines written here end with CR LF; lines that are kept keep their bytes
//   (a file with LF or CR LF endings is read either way).
// A null section fails with 87. Other failures carry the error of the file
// operation that failed.
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR path);

// The value of a key (trimmed of blanks and tabs, one pair of surrounding
// quotes removed) into out, cut to size - 1 characters; the default (or "")
// when the file, section or key is missing. Returns the characters copied.
// A null section lists the section names, a null key the key names of the
// section: each name NUL-terminated, in file order, each once (ignoring
// case), then one more NUL; the answer counts the characters before that
// last NUL. A list that does not fit is cut to size - 2 characters, ends with
// two NULs and answers size - 2. An empty list (also for a missing file or
// section) is two NULs where size allows and answers 0; the default is not
// used for lists.
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size,
                               LPCSTR path);
