// Command-line options written name(value), read and removed from the
// process's working command line; the settings file's "arguments.<name>"
// keys override them.
#pragma once
#include <plat/types.h>

#include <cstddef>

constexpr size_t kOptionValueSize = 260;    // option value buffers
constexpr size_t kCommandLineSize = 2049;   // the working command line

// The process-wide working copy of the command line (kCommandLineSize bytes).
char* ProcessCommandLine();
// Replaces the working command line with a copy of text (cut to fit), trimmed.
void SetProcessCommandLine(const char* text);

// Reads every occurrence of name(value) from commandLine (edited in place):
// the name must stand as a whole word (not the tail of a longer name), the
// value ends at the first ')' outside double quotes (without one the option
// is absent), is trimmed and appended to out (blank-separated, cut to
// outSize - 1); each occurrence is removed and the command line trimmed.
// Then the process settings' "arguments.<name>" replaces the value. out is
// zero-filled first. True when found on the command line or in the settings.
BOOL GetCommandLineOption(char* out, const char* name, char* commandLine, size_t outSize = kOptionValueSize);

// The words of the opt option: "naked" (any case, anywhere) sets *naked,
// "noloader" clears *loader. Flags not named are left as they are.
void ParseOptOption(const char* value, BOOL* naked, BOOL* loader);
// restart(true), any case.
BOOL IsRestartOption(const char* value);
// An ipcid value holding ".QOR{" and "}." names a watched instance.
BOOL IpcIdNamesWatchedInstance(const char* value);
