// The process atom table shared by classes, registered messages and property
// names, and the case-insensitive name helpers.
#include <map>
#include <mutex>
#include <string>

#include "platform/user/user_internal.h"

namespace plat::user::detail {

namespace {

// A function-local static, so that static initialisers may register names.
struct Atoms {
  std::mutex mu;
  std::map<std::string, ATOM> byName;
  ATOM next = 0xC000;
};
Atoms& AtomTable() {
  static Atoms* t = new Atoms();  // never destroyed: used from static destructors too
  return *t;
}

}  // namespace

bool IsIntAtom(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

ATOM AddAtom(const char* name) {
  Atoms& t = AtomTable();
  std::string key = Lower(name);
  std::lock_guard lk(t.mu);
  auto it = t.byName.find(key);
  if (it != t.byName.end()) return it->second;
  if (t.next == 0) return 0;
  ATOM a = t.next++;
  t.byName.emplace(std::move(key), a);
  return a;
}

ATOM FindAtom(const char* name) {
  if (IsIntAtom(name)) return static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
  Atoms& t = AtomTable();
  std::string key = Lower(name);
  std::lock_guard lk(t.mu);
  auto it = t.byName.find(key);
  return it == t.byName.end() ? 0 : it->second;
}

bool AtomName(ATOM atom, std::string* name) {
  Atoms& t = AtomTable();
  std::lock_guard lk(t.mu);
  for (const auto& [key, a] : t.byName) {
    if (a == atom) {
      *name = key;
      return true;
    }
  }
  return false;
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

UINT RegisterWindowMessageA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return AddAtom(name);
}
