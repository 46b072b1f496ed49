// Command-line options.
#include "startup/cmdline.h"

#include "core/text.h"
#include "startup/defaccess.h"
#include "startup/settings.h"

#include <cctype>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {
// Holds the working command line and takes options out of it as they are read.
// SetProcessCommandLine must fill the buffer first; callers then pass ProcessCommandLine() to
// GetCommandLineOption, which cuts each match out of the text. A second read of the same option
// therefore finds it only in the settings. The small helpers at the end interpret values already
// read.
char g_commandLine[kCommandLineSize];

// The cast matters: isalnum is undefined for negative values, which a plain char above 127 can be.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Start of name( standing as a whole word at or after from, or null.
char* FindOption(char* text, const char* name) {
  const size_t n = std::strlen(name);
  for (char* p = std::strstr(text, name); p; p = std::strstr(p + 1, name)) {
    if (p[n] != '(') continue;
    if (p > text && IsNameChar(p[-1])) continue;  // xid( is not id(
    return p;
  }
  return nullptr;
}

// First ')' after open that is not inside double quotes.
char* FindClose(char* open) {
  // Each quote flips the state, so in run("a)b") the first parenthesis is skipped and the second
  // one ends the value.
  bool quoted = false;
  for (char* p = open + 1; *p; ++p) {
    if (*p == '"')
      quoted = !quoted;
    else if (*p == ')' && !quoted)
      return p;
  }
  return nullptr;
}

void TrimInPlace(char* text) {
  size_t len = std::strlen(text);
  while (len && (text[len - 1] == ' ' || text[len - 1] == '\t')) text[--len] = 0;
  size_t b = 0;
  while (text[b] == ' ' || text[b] == '\t') ++b;
  // The extra 1 moves the terminator along with the text.
  if (b) std::memmove(text, text + b, len - b + 1);
}
}  // namespace

char* ProcessCommandLine() { return g_commandLine; }

void SetProcessCommandLine(const char* text) {
  std::memset(g_commandLine, 0, sizeof g_commandLine);
  if (text) std::strncpy(g_commandLine, text, sizeof g_commandLine - 1);
  TrimInPlace(g_commandLine);
}

BOOL GetCommandLineOption(char* out, const char* name, char* commandLine, size_t outSize) {
  if (!out || !outSize) return FALSE;
  std::memset(out, 0, outSize);
  if (!name || !*name) return FALSE;
  bool onCommandLine = false;
  std::string joined;
  while (commandLine) {
    char* at = FindOption(commandLine, name);
    if (!at) break;
    char* open = at + std::strlen(name);
    char* close = FindClose(open);
    if (!close) break;
    std::string value(open + 1, close);
    size_t b = value.find_first_not_of(" \t");
    value = b == std::string::npos ? std::string() : value.substr(b, value.find_last_not_of(" \t") - b + 1);
    if (!joined.empty()) joined += ' ';
    joined += value;
    // Removing the match is what lets the loop move on, as each search restarts at the beginning.
    // "a id(1) b id(2)" yields "1 2" and leaves "a  b".
    std::memmove(at, close + 1, std::strlen(close + 1) + 1);
    TrimInPlace(commandLine);
    onCommandLine = true;
  }
  std::string key = std::string("arguments.") + name;
  bool inSettings = false;
  if (LLListHolder* store = ProcessDefinitionStore()) {
    char buffer[kOptionValueSize + 1] = {};
    // A settings key that is present but empty still counts, and replaces the command-line value
    // with an empty one.
    if (DefGetString(key.c_str(), nullptr, store, buffer, kOptionValueSize)) {
      inSettings = true;
      joined = buffer;
    }
  }
  size_t n = joined.size() < outSize - 1 ? joined.size() : outSize - 1;
  std::memcpy(out, joined.data(), n);
  out[n] = 0;
  return (onCommandLine || inSettings) ? TRUE : FALSE;
}

void ParseOptOption(const char* value, BOOL* naked, BOOL* loader) {
  if (!value) return;
  if (naked && StrFindNoCase(value, "naked")) *naked = TRUE;
  if (loader && StrFindNoCase(value, "noloader")) *loader = FALSE;
}

BOOL IsRestartOption(const char* value) { return value && _stricmp(value, "true") == 0 ? TRUE : FALSE; }

BOOL IpcIdNamesWatchedInstance(const char* value) {
  if (!value) return FALSE;
  // The second search starts at the opening mark, so a "}." standing before it does not count.
  const char* open = std::strstr(value, ".QOR{");
  return open && std::strstr(open, "}.") ? TRUE : FALSE;
}
