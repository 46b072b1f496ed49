// Parseable log entries: texts framed by "<<\" and "/>>" whose first and last
// lines are attribute lists (name=value pairs separated by commas) and whose
// lines between them are the entry's contents. Each entry becomes a
// "QORReturn" object with its attributes and Contents as named values.
#pragma once
#include "script/dispatch.h"

#include <plat/types.h>

#include <cstddef>

// Longest entry read (characters between the markers).
constexpr DWORD kLogEntryMax = 0x10000;
// Longest attribute name or value kept (longer ones are cut).
constexpr DWORD kLogAttributeMax = 2048;

// Adds the pairs of one attribute line to the object: ResultCode as VT_UI4
// (hexadecimal), HRCounter as VT_I4 (decimal after its leading non-digits),
// every other name as text. The "=" and "," are found outside double quotes
// (a backslash-escaped quote does not end them); values are trimmed of blanks
// and one pair of surrounding quotes. Returns 1.
LONG ParseLogEntryAttributes(CQORDispatchEx* object, const char* text);

// Called for each entry that has both Type and Id; false stops the reading.
using QORLogEntrySink = bool (*)(CQORDispatchEx* entry, void* context);

// Reads the entries of an ANSI text (size bytes, need not be terminated) in
// order, each as a new QORReturn object owned by owner and handed to the sink
// (null: none). True when at least one entry was found and none was longer
// than kLogEntryMax; an over-long entry stops the reading with false. An
// entry without a line end also stops the reading.
BOOL QORReadLogEntriesText(const char* text, size_t size, HWND owner, QORLogEntrySink sink, void* context);

// The same for a file, read whole and converted to ANSI by its byte-order
// mark; false when it cannot be read.
BOOL QORReadLogEntriesFile(const char* path, HWND owner, QORLogEntrySink sink, void* context);
