// qorhs-res: puts resources into an executable (version block, icon group,
// manifest, text and data entries) and lists them.
//
//   qorhs-res FILE [--clear] [--add TYPE NAME LANG DATAFILE] [--delete TYPE NAME LANG]
//             [--version A.B.C.D] [--string KEY=VALUE]... [--icon NAME ICOFILE] [--list]
//
// TYPE and NAME are texts or "#n" for integer ids. --version writes RT_VERSION 1
// with the given --string values, each with 64 spare characters so that later
// rewriting has room. --icon writes an RT_GROUP_ICON group and its RT_ICON images.
#include <plat/path.h>
#include <plat/resource.h>
#include <plat/version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sys/module_table.h"
#include "tools/qorhs-res/icofile.h"

namespace {

// The stream is a parameter because --help prints to stdout and ends with 0, while a wrong command
// line puts the same text on stderr.
void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: qorhs-res FILE [--clear] [--add TYPE NAME LANG DATAFILE] [--delete TYPE NAME LANG]\n"
               "                 [--version A.B.C.D] [--string KEY=VALUE]... [--icon NAME ICOFILE] [--list]\n");
}

// Gives main its exit code 2 for a command line it cannot split into options; unreadable files and
// failed resource calls end with 1.
int Usage() {
  PrintUsage(stderr);
  return 2;
}

// False when the file cannot be opened. An empty file is a success and leaves an empty vector,
// which put() in main then stores as a resource of size 0.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), {});
  return true;
}

// The outputs are written only after every check has passed, so a refused text leaves them as they
// were.
bool ParseVersion(const std::string& text, DWORD* ms, DWORD* ls) {
  unsigned a, b, c, d;
  char extra;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return false;
  if (a > 0xFFFF || b > 0xFFFF || c > 0xFFFF || d > 0xFFFF) return false;
  *ms = (a << 16) | b;
  *ls = (c << 16) | d;
  return true;
}

// Integer ids come out in the "#n" form that the command line accepts, so a listed type or name
// can be typed back into --add or --delete.
std::string KeyText(const plat::res::Key& k) { return k.isText ? k.text : "#" + std::to_string(k.id); }

// The RT_ICON ids named by the group called name (none when absent), and the
// first id above every icon that stays.
void IconIds(const std::string& host, const std::string& name, std::vector<uint16_t>* replaced, uint16_t* next) {
  // Both outputs get their defaults first: a host that cannot be read, or a name that makes no
  // key, leaves nothing to replace and numbering from 1.
  replaced->clear();
  *next = 1;
  std::shared_ptr<plat::res::Module> m = plat::res::ReadModule(host);
  if (!m) return;
  plat::res::Key want;
  if (!plat::res::KeyFromArg(name.c_str(), &want)) return;
  for (const auto& e : m->entries) {
    // Type 14 is RT_GROUP_ICON; type 3 in the second loop is RT_ICON. The language is not
    // compared, so groups of this name in several languages all add their ids.
    if (e.entry.type.isText || e.entry.type.id != 14 || !plat::res::KeyEquals(e.entry.name, want)) continue;
    if (e.entry.size < 6) continue;
    size_t count = static_cast<size_t>(e.data[4] | (e.data[5] << 8));
    // The count comes from the resource itself, so the size bounds it too: 34 bytes hold two
    // entries (6 + 2 * 14), even when the header claims three.
    for (size_t i = 0; i < count && 6 + 14 * (i + 1) <= e.entry.size; ++i) {
      const uint8_t* g = e.data + 6 + 14 * i;
      replaced->push_back(static_cast<uint16_t>(g[12] | (g[13] << 8)));
    }
  }
  // Ids of the replaced group do not count and may be used again. With icons 1, 2, 3 and 7 and a
  // group naming 2 and 7, the highest that stays is 3 and next is 4.
  uint32_t top = 0;
  for (const auto& e : m->entries) {
    if (e.entry.type.isText || e.entry.type.id != 3 || e.entry.name.isText) continue;
    bool goes = false;
    for (uint16_t id : *replaced) goes = goes || id == e.entry.name.id;
    if (!goes && e.entry.name.id > top) top = e.entry.name.id;
  }
  *next = static_cast<uint16_t>(top + 1);
}

}  // namespace

// Options are collected first, then applied in one update session, and the listing comes last from
// the file as it then stands. The place of --list or --clear among the arguments therefore does
// not matter, while --add and --delete run in the order given.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    PrintUsage(stdout);
    return 0;
  }
  if (argc < 3) return Usage();
  std::string file = argv[1];
  bool clear = false, list = false;
  struct Add {
    std::string type, name;
    WORD lang;
    std::vector<uint8_t> data;
    bool remove;
  };
  std::vector<Add> adds;
  std::string version, iconName, iconFile;
  std::vector<plat::ver::StringEntry> strings;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // True when n arguments follow the option; otherwise the option falls through to the usage
    // text.
    auto need = [&](int n) { return i + n < argc; };
    if (a == "--clear") {
      clear = true;
    } else if (a == "--list") {
      list = true;
    } else if (a == "--add" && need(4)) {
      // Base 0 lets the language be decimal or, with 0x, hexadecimal: 1033 and 0x409 are the same.
      // Text without a number gives 0.
      Add x{argv[i + 1], argv[i + 2], static_cast<WORD>(std::strtoul(argv[i + 3], nullptr, 0)), {}, false};
      if (!ReadFile(argv[i + 4], &x.data)) {
        std::fprintf(stderr, "qorhs-res: cannot read %s\n", argv[i + 4]);
        return 1;
      }
      adds.push_back(std::move(x));
      i += 4;
    } else if (a == "--delete" && need(3)) {
      adds.push_back(Add{argv[i + 1], argv[i + 2], static_cast<WORD>(std::strtoul(argv[i + 3], nullptr, 0)), {}, true});
      i += 3;
    } else if (a == "--version" && need(1)) {
      version = argv[++i];
    } else if (a == "--string" && need(1)) {
      std::string kv = argv[++i];
      // The first "=" splits, so a value may hold more of them or be empty: "A=B=C" is key A with
      // value "B=C". An empty key is refused.
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      strings.push_back({kv.substr(0, eq), kv.substr(eq + 1)});
    } else if (a == "--icon" && need(2)) {
      iconName = argv[i + 1];
      iconFile = argv[i + 2];
      i += 2;
    } else {
      return Usage();
    }
  }
  std::string host;
  if (plat::fs::ToHostPath(file.c_str(), &host) != 0) {
    std::fprintf(stderr, "qorhs-res: bad path %s\n", file.c_str());
    return 1;
  }
  // The --string values go into the version block, so without --version they cause no write.
  bool write = clear || !adds.empty() || !version.empty() || !iconFile.empty();
  if (write) {
    HANDLE h = BeginUpdateResourceA(file.c_str(), clear ? TRUE : FALSE);
    if (!h) {
      std::fprintf(stderr, "qorhs-res: cannot open %s (error %u)\n", file.c_str(), GetLastError());
      return 1;
    }
    // Null data means deletion, because UpdateResourceA deletes when it gets a null pointer and
    // size 0. An empty resource therefore passes the address of a dummy byte. On failure the
    // session is discarded here, so callers just return 1 and must not end it again.
    auto put = [&](LPCSTR type, LPCSTR name, WORD lang, const std::vector<uint8_t>* data) {
      uint8_t none = 0;
      void* p = data ? (data->empty() ? &none : const_cast<uint8_t*>(data->data())) : nullptr;
      if (UpdateResourceA(h, type, name, lang, p, data ? static_cast<DWORD>(data->size()) : 0)) return true;
      std::fprintf(stderr, "qorhs-res: cannot write a resource (error %u)\n", GetLastError());
      EndUpdateResourceA(h, TRUE);
      return false;
    };
    for (const Add& x : adds)
      if (!put(x.type.c_str(), x.name.c_str(), x.lang, x.remove ? nullptr : &x.data)) return 1;
    if (!version.empty()) {
      VS_FIXEDFILEINFO f{};
      f.dwSignature = VS_FFI_SIGNATURE;
      f.dwStrucVersion = VS_FFI_STRUCVERSION;
      if (!ParseVersion(version, &f.dwFileVersionMS, &f.dwFileVersionLS)) {
        std::fprintf(stderr, "qorhs-res: version must be A.B.C.D\n");
        EndUpdateResourceA(h, TRUE);
        return 1;
      }
      f.dwProductVersionMS = f.dwFileVersionMS;
      f.dwProductVersionLS = f.dwFileVersionLS;
      f.dwFileFlagsMask = 0x3F;
      f.dwFileOS = 0x00040004;  // NT, 32-bit Windows
      f.dwFileType = 1;         // application
      std::vector<uint8_t> block = plat::ver::MakeBlock(f, "040904B0", strings, 64);
      if (!put(RT_VERSION, MAKEINTRESOURCEA(1), 0, &block)) return 1;
    }
    if (!iconFile.empty()) {
      std::vector<uint8_t> ico;
      qorhs_res::IconSet set;
      std::string why;
      std::vector<uint16_t> replaced;
      uint16_t next = 1;
      // After --clear no old icon stays, so there is nothing to replace and ids start at 1.
      if (!clear) IconIds(host, iconName, &replaced, &next);
      if (!ReadFile(iconFile, &ico) || !qorhs_res::ParseIco(ico, next, &set, &why)) {
        std::fprintf(stderr, "qorhs-res: bad icon file %s %s\n", iconFile.c_str(), why.c_str());
        EndUpdateResourceA(h, TRUE);
        return 1;
      }
      // The images of the group being replaced go with it.
      for (uint16_t id : replaced)
        if (!put(RT_ICON, MAKEINTRESOURCEA(id), 0, nullptr)) return 1;
      // The deletions have to come before the new images, whose ids may repeat replaced ones; a
      // later deletion would take a new image out again.
      if (!put(RT_GROUP_ICON, iconName.c_str(), 0, &set.group)) return 1;
      for (size_t k = 0; k < set.images.size(); ++k) {
        const uint8_t* e = set.group.data() + 6 + 14 * k;
        // The id is read back from the group entry, so the directory and the stored image cannot
        // disagree.
        WORD id = static_cast<WORD>(e[12] | (e[13] << 8));
        if (!put(RT_ICON, MAKEINTRESOURCEA(id), 0, &set.images[k])) return 1;
      }
    }
    // FALSE commits the collected changes; the earlier error paths pass TRUE and leave the file
    // unchanged.
    if (!EndUpdateResourceA(h, FALSE)) {
      std::fprintf(stderr, "qorhs-res: cannot write %s (error %u)\n", file.c_str(), GetLastError());
      return 1;
    }
  }
  if (list) {
    std::shared_ptr<plat::res::Module> m = plat::res::ReadModule(host);
    if (!m) {
      std::fprintf(stderr, "qorhs-res: cannot read %s\n", file.c_str());
      return 1;
    }
    for (const auto& e : m->entries)
      std::printf("%s %s %u %u\n", KeyText(e.entry.type).c_str(), KeyText(e.entry.name).c_str(),
                  static_cast<unsigned>(e.entry.language), e.entry.size);
  }
  return 0;
}
