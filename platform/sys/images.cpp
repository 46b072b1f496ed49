// The process's own images, from /proc/self/maps; each file's ELF header and
// program headers are read through /proc/self/mem, so a mapping that cannot
// be read gives an error instead of a fault.
#include "platform/sys/images.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace plat::sys {
namespace {

struct MapsFd {
  int fd;
  ~MapsFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string ReadProcText(const char* path) {
  MapsFd f{::open(path, O_RDONLY | O_CLOEXEC)};
  std::string out;
  if (f.fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool ReadOwnMemory(int mem, uintptr_t at, void* out, size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(mem, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += static_cast<uintptr_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Size and entry of the image whose file offset 0 is mapped at start.
bool MeasureImage(int mem, uintptr_t start, MappedImage* image) {
  Elf64_Ehdr eh;
  if (!ReadOwnMemory(mem, start, &eh, sizeof eh)) return false;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return false;
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 512) return false;
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!ReadOwnMemory(mem, start + eh.e_phoff, ph.data(), ph.size() * sizeof(Elf64_Phdr))) return false;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  uint64_t low = UINT64_MAX;
  uint64_t high = 0;
  for (const Elf64_Phdr& p : ph) {
    if (p.p_type != PT_LOAD) continue;
    low = std::min(low, p.p_vaddr & ~(page - 1));
    high = std::max(high, (p.p_vaddr + p.p_memsz + page - 1) & ~(page - 1));
  }
  if (low >= high) return false;
  // The mapping at file offset 0 is the lowest segment's first page.
  const uintptr_t bias = start - static_cast<uintptr_t>(low);
  image->base = start;
  image->size = static_cast<size_t>(high - low);
  image->entry = eh.e_entry ? bias + static_cast<uintptr_t>(eh.e_entry) : 0;
  return true;
}

}  // namespace

std::vector<MappedImage> MappedImages() {
  std::vector<MappedImage> out;
  const std::string maps = ReadProcText("/proc/self/maps");
  MapsFd mem{::open("/proc/self/mem", O_RDONLY | O_CLOEXEC)};
  if (mem.fd < 0) return out;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  const std::string exeHost = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
  struct Region {
    uintptr_t start, end;
    bool exec;
    bool head;  // readable, at file offset 0
    std::string path;
  };
  std::vector<Region> regions;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line);) {
    // start-end perms offset dev inode path
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    int pathAt = -1;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %llu %n", &start, &end, perms, &offset, &inode,
                    &pathAt) < 5 ||
        pathAt < 0)
      continue;
    std::string path = line.substr(static_cast<size_t>(pathAt));
    if (inode == 0 || path.empty() || path[0] != '/') continue;
    if (path.size() > 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) continue;
    regions.push_back(Region{static_cast<uintptr_t>(start), static_cast<uintptr_t>(end), perms[2] == 'x',
                             offset == 0 && perms[0] == 'r', std::move(path)});
  }
  std::set<std::string> seen;
  for (const Region& r : regions) {
    if (!r.head || seen.count(r.path)) continue;
    MappedImage image;
    image.host = r.path;
    if (!MeasureImage(mem.fd, r.start, &image)) continue;
    // A loaded image has code of the same file inside its range; a file the
    // process maps as data (even an ELF file) has none.
    bool code = false;
    for (const Region& c : regions)
      code |= c.exec && c.path == r.path && c.start >= image.base && c.end <= image.base + image.size;
    if (!code) continue;
    seen.insert(r.path);
    out.push_back(std::move(image));
  }
  std::stable_sort(out.begin(), out.end(), [&](const MappedImage& a, const MappedImage& b) {
    bool ae = a.host == exeHost, be = b.host == exeHost;
    if (ae != be) return ae;
    return a.base < b.base;
  });
  return out;
}

}  // namespace plat::sys
