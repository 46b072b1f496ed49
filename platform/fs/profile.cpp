// Private profile (INI) files (see plat/profile.h).
#include "platform/fs/fs_internal.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/profile.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

std::atomic<unsigned> g_tempCounter{0};

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes the lines to a new file beside the target and renames it over it;
// on any failure the new file is removed and the target stays as it was.
bool WriteLines(const char* path, const std::vector<Line>& lines) {
  std::string data;
  for (const Line& line : lines) {
    data += line.text;
    data += line.end.empty() ? std::string("\r\n") : line.end;
  }
  std::string host;
  if (!plat::fs::detail::MapIn(path, &host)) return false;
  const std::string temp = host + ".~new." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++);
  if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Open, temp)) {
    SetLastError(e);
    return false;
  }
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return plat::fs::detail::Fail(errno, temp, plat::ErrOp::Create);
  DWORD error = 0;
  auto failed = [&error, &temp](int err) {
    if (error == 0) error = plat::fs::detail::ErrorFor(err, temp, plat::ErrOp::Generic);
  };
  if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Write, temp)) {
    error = e;
  } else if (!WriteAll(fd, data.data(), data.size())) {
    failed(errno);
  }
  if (error == 0 && ::fsync(fd) != 0) failed(errno);
  if (::close(fd) != 0) failed(errno);
  if (error == 0) {
    if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Move, temp)) error = e;
  }
  if (error == 0 && ::rename(temp.c_str(), host.c_str()) != 0) failed(errno);
  if (error != 0) {
    ::unlink(temp.c_str());
    SetLastError(error);
    return false;
  }
  return true;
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

namespace {

// Puts names into out as NUL-terminated texts followed by one more NUL. When
// they do not fit, the list is cut to size - 2 characters and ends with two
// NULs; the answer is then size - 2, else the characters before the last NUL.
DWORD CopyNameList(const std::vector<std::string>& names, LPSTR out, DWORD size) {
  std::string list;
  for (const std::string& name : names) {
    list += name;
    list += '\0';
  }
  if (list.size() + 1 <= size) {
    std::memcpy(out, list.data(), list.size());
    out[list.size()] = 0;
    if (list.empty() && size >= 2) out[1] = 0;
    return static_cast<DWORD>(list.size());
  }
  if (size < 2) {
    out[0] = 0;
    return 0;
  }
  std::memcpy(out, list.data(), size - 2);
  out[size - 2] = 0;
  out[size - 1] = 0;
  return size - 2;
}

bool HasNameNoCase(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (SameNoCase(n, name.c_str())) return true;
  return false;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size,
                               LPCSTR path) {
  if (out == nullptr || size == 0) return 0;
  if (section == nullptr || key == nullptr) {
    // The names of the sections, or of the keys of one section (each once,
    // in file order, with the spelling of its first line).
    std::vector<std::string> names;
    std::vector<Line> lines;
    if (path != nullptr && ReadLines(path, &lines)) {
      const std::string wantedSection = section != nullptr ? Trim(section) : std::string();
      bool inSection = false;
      for (const Line& line : lines) {
        std::string name;
        if (SectionOf(line.text, &name)) {
          if (section == nullptr) {
            if (!HasNameNoCase(names, name)) names.push_back(name);
          } else {
            inSection = SameNoCase(name, wantedSection.c_str());
          }
          continue;
        }
        std::string k;
        if (inSection && KeyOf(line.text, &k, nullptr) && !HasNameNoCase(names, k)) names.push_back(k);
      }
    }
    return CopyNameList(names, out, size);
  }
  std::string found = defaultValue != nullptr ? defaultValue : "";
  std::vector<Line> lines;
  if (path != nullptr && ReadLines(path, &lines)) {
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
