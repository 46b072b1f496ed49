// LoadLibraryExA with LOAD_WITH_ALTERED_SEARCH_PATH: the folder of the
// library comes first for its dependencies. The dynamic linker of the host
// reads its search path once, at process start, so the dependencies that sit
// in that folder are loaded from it before the library itself; the linker then
// matches the library's needs to them by their shared-object names.
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/path.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/sys/dynmodule.h"

namespace plat::sys {
namespace dllfolder {
namespace {

constexpr int kMaxDepth = 8;             // dependency chains followed from the folder
constexpr std::size_t kMaxNeeded = 256;  // needed entries read from one library
constexpr std::size_t kMaxName = 255;    // a needed name is a plain file name

// Reads size bytes at offset; false when the file is shorter.
bool ReadAt(int fd, uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The file offset of a virtual address inside one of the file's loaded segments.
bool FileOffset(const std::vector<Elf64_Phdr>& segments, uint64_t address, uint64_t* offset) {
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type != PT_LOAD || address < s.p_vaddr || address - s.p_vaddr >= s.p_filesz) continue;
    *offset = s.p_offset + (address - s.p_vaddr);
    return true;
  }
  return false;
}

// The names a 64-bit little-endian shared object needs (its DT_NEEDED
// entries); empty for anything else. Every offset is checked against the file.
std::vector<std::string> NeededNames(const std::string& host) {
  std::vector<std::string> names;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return names;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return names;
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  Elf64_Ehdr header{};
  if (!ReadAt(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phoff >= fileSize ||
      header.e_phnum > (fileSize - header.e_phoff) / sizeof(Elf64_Phdr)) {
    return names;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadAt(fd, header.e_phoff, segments.data(), segments.size() * sizeof(Elf64_Phdr))) return names;
  const Elf64_Phdr* dynamic = nullptr;
  for (const Elf64_Phdr& s : segments) {
    if (s.p_type == PT_DYNAMIC) dynamic = &s;
  }
  if (dynamic == nullptr || dynamic->p_offset >= fileSize || dynamic->p_filesz > fileSize - dynamic->p_offset)
    return names;
  std::vector<Elf64_Dyn> entries(dynamic->p_filesz / sizeof(Elf64_Dyn));
  if (entries.empty() || !ReadAt(fd, dynamic->p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)))
    return names;
  uint64_t table = 0;
  uint64_t tableSize = 0;
  std::vector<uint64_t> needed;
  for (const Elf64_Dyn& e : entries) {
    if (e.d_tag == DT_NULL) break;
    if (e.d_tag == DT_STRTAB) table = e.d_un.d_ptr;
    if (e.d_tag == DT_STRSZ) tableSize = e.d_un.d_val;
    if (e.d_tag == DT_NEEDED && needed.size() < kMaxNeeded) needed.push_back(e.d_un.d_val);
  }
  uint64_t tableOffset = 0;
  if (needed.empty() || !FileOffset(segments, table, &tableOffset) || tableOffset >= fileSize) return names;
  if (tableSize == 0 || tableSize > fileSize - tableOffset) tableSize = fileSize - tableOffset;
  for (uint64_t at : needed) {
    if (at >= tableSize) continue;
    char name[kMaxName + 1] = {};
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(kMaxName + 1, tableSize - at));
    if (!ReadAt(fd, tableOffset + at, name, room)) continue;
    if (std::memchr(name, 0, room) == nullptr) continue;  // overlong or unterminated
    if (name[0] != 0 && std::strchr(name, '/') == nullptr) names.emplace_back(name);
  }
  return names;
}

bool IsFile(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Loads the needs of a library that sit in the folder, their own needs first;
// each loaded one is added to held.
void LoadFolderNeeds(const std::string& library, const std::string& folder, int depth, std::set<std::string>& seen,
                     std::vector<void*>& held) {
  if (depth >= kMaxDepth) return;
  for (const std::string& name : NeededNames(library)) {
    const std::string candidate = folder + name;
    if (!seen.insert(candidate).second || !IsFile(candidate)) continue;
    LoadFolderNeeds(candidate, folder, depth + 1, seen, held);
    if (void* dl = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) held.push_back(dl);
  }
}

}  // namespace
}  // namespace dllfolder

HMODULE LoadLibraryFolderFirst(LPCSTR path) {
  std::string host;
  const std::string text = path != nullptr ? path : "";
  const bool rooted = text.size() >= 2 && (text[1] == ':' || text[0] == '\\' || text[0] == '/');
  if (!rooted || plat::fs::ToHostPath(path, &host) != 0) return LoadLibraryA(path);
  std::string file = host;
  if (!dllfolder::IsFile(file) && file.size() > 4 && strcasecmp(file.c_str() + file.size() - 4, ".dll") == 0)
    file = file.substr(0, file.size() - 4) + ".so";
  const std::size_t slash = file.rfind('/');
  std::vector<void*> held;
  if (slash != std::string::npos && dllfolder::IsFile(file)) {
    std::set<std::string> seen{file};
    dllfolder::LoadFolderNeeds(file, file.substr(0, slash + 1), 0, seen, held);
  }
  HMODULE module = LoadLibraryA(path);
  const DWORD error = GetLastError();
  // The library keeps what it uses; the rest goes again.
  for (auto it = held.rbegin(); it != held.rend(); ++it) ::dlclose(*it);
  SetLastError(error);
  return module;
}

}  // namespace plat::sys
