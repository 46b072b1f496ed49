// Private profile (INI) files (see plat/profile.h).
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/profile.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One line of the file: its text without the line end, and the end as read.
struct Line {
  std::string text;
  std::string end;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The section name of a "[name]" line (trimmed), or false.
bool SectionOf(const std::string& line, std::string* name) {
  const std::string t = Trim(line);
  if (t.empty() || t[0] != '[') return false;
  const size_t close = t.find(']');
  *name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

// The key name of a "key=value" line (trimmed), or false.
bool KeyOf(const std::string& line, std::string* key, std::string* value) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(line.substr(0, eq));
  if (value != nullptr) *value = Trim(line.substr(eq + 1));
  return true;
}

// Reads the file's lines; a missing file gives none and true.
bool ReadLines(const char* path, std::vector<Line>* lines) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND;
  }
  std::string data;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      SetLastError(error);
      return false;
    }
    if (got == 0) break;
    data.append(buffer, got);
  }
  CloseHandle(file);
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find_first_of("\r\n", pos);
    Line line;
    if (end == std::string::npos) {
      line.text = data.substr(pos);
      pos = data.size();
    } else {
      line.text = data.substr(pos, end - pos);
      size_t next = end + 1;
      if (data[end] == '\r' && next < data.size() && data[next] == '\n') ++next;
      line.end = data.substr(end, next - end);
      pos = next;
    }
    lines->push_back(std::move(line));
  }
  return true;
}

// Writes the lines to a new file beside the target and renames it over it.
bool WriteLines(const char* path, const std::vector<Line>& lines) {
  std::string data;
  for (const Line& line : lines) {
    data += line.text;
    data += line.end.empty() ? std::string("\r\n") : line.end;
  }
  const std::string temp = std::string(path) + ".~new";
  HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < data.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(data.size() - done > 0x100000 ? 0x100000 : data.size() - done);
    ok = WriteFile(file, data.data() + done, chunk, &wrote, nullptr) && wrote == chunk;
    done += wrote;
  }
  if (ok) ok = FlushFileBuffers(file) != FALSE;
  DWORD error = ok ? 0 : GetLastError();
  CloseHandle(file);
  if (ok && !MoveFileExA(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok) {
    DeleteFileA(temp.c_str());
    SetLastError(error);
  }
  return ok;
}

}  // namespace

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR path) {
  if (section == nullptr || path == nullptr || path[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Line> lines;
  if (!ReadLines(path, &lines)) return FALSE;
  const std::string wantedSection = Trim(section);
  const std::string wantedKey = key != nullptr ? Trim(key) : std::string();

  // Find the section: its header line and the end of its lines.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    if (SectionOf(lines[i].text, &name) && SameNoCase(name, wantedSection.c_str())) {
      header = i;
      break;
    }
  }
  size_t sectionEnd = lines.size();  // first line after the section
  size_t lastKey = header;           // last key line of the section
  size_t keyLine = lines.size();
  if (header < lines.size()) {
    for (size_t i = header + 1; i < lines.size(); ++i) {
      std::string name;
      if (SectionOf(lines[i].text, &name)) {
        sectionEnd = i;
        break;
      }
      std::string k;
      if (KeyOf(lines[i].text, &k, nullptr)) {
        lastKey = i;
        if (key != nullptr && keyLine == lines.size() && SameNoCase(k, wantedKey.c_str())) keyLine = i;
      }
    }
  }

  if (key == nullptr) {
    if (header == lines.size()) return TRUE;  // nothing to delete
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd));
    return WriteLines(path, lines) ? TRUE : FALSE;
  }
  if (value == nullptr) {
    if (keyLine == lines.size()) return TRUE;  // the key is not there
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(keyLine));
    return WriteLines(path, lines) ? TRUE : FALSE;
  }
  const std::string text = wantedKey + "=" + value;
  if (keyLine < lines.size()) {
    lines[keyLine].text = text;
  } else if (header < lines.size()) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), Line{text, "\r\n"});
  } else {
    lines.push_back(Line{"[" + wantedSection + "]", "\r\n"});
    lines.push_back(Line{text, "\r\n"});
  }
  return WriteLines(path, lines) ? TRUE : FALSE;
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size,
                               LPCSTR path) {
  if (out == nullptr || size == 0) return 0;
  std::string found = defaultValue != nullptr ? defaultValue : "";
  std::vector<Line> lines;
  if (section != nullptr && key != nullptr && path != nullptr && ReadLines(path, &lines)) {
    const std::string wantedSection = Trim(section);
    const std::string wantedKey = Trim(key);
    bool inSection = false;
    for (const Line& line : lines) {
      std::string name;
      if (SectionOf(line.text, &name)) {
        inSection = SameNoCase(name, wantedSection.c_str());
        continue;
      }
      std::string k;
      std::string v;
      if (inSection && KeyOf(line.text, &k, &v) && SameNoCase(k, wantedKey.c_str())) {
        if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
        found = v;
        break;
      }
    }
  }
  const size_t n = found.size() < size - 1 ? found.size() : size - 1;
  std::memcpy(out, found.data(), n);
  out[n] = 0;
  return static_cast<DWORD>(n);
}
