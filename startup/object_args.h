// Argument texts of the start-up subsystem's script classes: script values
// as ANSI or UTF-8 texts, and paths from script through the path mapping.
#pragma once
#include <plat/ole.h>

#include <cstddef>
#include <string>

// An argument as ANSI text (numbers and booleans through the OLE conversion);
// an absent argument or one without a text form is "".
std::string ScriptArgAnsi(const VARIANT* value);
// The same in UTF-8.
std::string ScriptArgUtf8(const VARIANT* value);
// A path text from script: variables expanded and resolved through the
// protocol table and the loader folder like every other path from script.
// False for an empty path or one longer than limit characters (a longer path
// is not cut, which would name another file).
bool ScriptPathText(const std::string& text, std::string* out, std::size_t limit);
