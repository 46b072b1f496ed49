// Small system functions of the script system group: the program's folder in
// the process's PATH, searching and splitting texts, and a file's MD5.
#pragma once
#include <plat/types.h>

#include <string>

// Adds (add true) the folder of path (the text before its last '\' or '/')
// to the PATH of this process's environment table, or removes it; 1. PATH is
// the host's list (':' between entries, host paths), as the programs this
// process starts read it: the folder goes in in host form, and entries
// compare whole, the first one included, so a folder is added once and
// removed wherever it stands, and "/opt/app" never matches "/opt/app2".
BOOL UpdatePathEnvironment(const char* path, bool add);

// The first occurrence of what in text, or null: case-sensitive or ignoring
// case (ASCII letters and the Latin-1 letters); in the outside-quotes mode the
// first whose first character lies outside double-quoted parts of the text (a
// double quote after a backslash does not count).
const WCHAR* FindTextW(const WCHAR* text, const WCHAR* what, bool outsideQuotes, bool caseSensitive);

// Reads one field of delimited text into out (replacing its content): a field
// that starts with a double quote is quoted (a doubled double quote inside
// stands for one; a single one ends the quoting, and what follows up to the
// field's end is kept too); outside quotes the delimiter, a carriage return
// or a line feed ends the field. Answers the character that ended it (the
// delimiter or the line end; the caller steps over it), or null when the
// text ended.
const WCHAR* ReadDelimitedField(std::u16string* out, const WCHAR* text, WCHAR delimiter);

// The MD5 of the file's whole content as 32 lower-case hexadecimal
// characters and a terminator into output (33 bytes); 1, or 0 when the file
// cannot be opened or read.
BOOL MD5OfFilePath(const char* path, char* output);

// Waits until ms milliseconds have passed on the tick counter (its wrap
// included) or, with a key given (a virtual-key code), until that key is held
// down; polls every 10 ms. 1.
BOOL SleepUntilKeyOrTimeout(int virtualKey, DWORD ms);

// True when data is non-null, its first 100 bytes are committed, writable
// memory and they begin with the "+QORRETURNDATA" tag of a script member's
// return record. Never reads memory the platform does not vouch for.
bool IsQORReturnData(const void* data);

// Empties the host-address cache of GetHostIP (after the machine resumes
// from standby, addresses may have changed); 1.
BOOL ClearHostAddressCache();

// The first child window of parent (at any depth, in the platform's child
// order) whose class name and, when given, whose text equal the given ones
// ignoring case; a null or empty class name or text is not compared. Null
// when parent is not a window or nothing matches.
HWND FindChildWindow(HWND parent, const char* className, const char* windowText);
