// Keeps fuzz runs hermetic: on lines that name files ("import", "language"),
// path characters are replaced, so every such path is relative to a folder
// that does not exist and nothing is ever opened.
#pragma once
#include <string>
#include <plat/crt.h>

inline void NeutraliseFileLines(std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    bool names = false;
    for (size_t i = 0; i < line.size() && !names; ++i)
      names = _strnicmp(line.c_str() + i, "import", 6) == 0 || _strnicmp(line.c_str() + i, "language", 8) == 0;
    if (names)
      for (size_t i = start; i < end; ++i)
        if (text[i] == '/' || text[i] == '\\' || text[i] == ':' || text[i] == '%' || text[i] == '$' ||
            text[i] == '~' || text[i] == '\0')
          text[i] = '_';
    start = end + 1;
  }
}
