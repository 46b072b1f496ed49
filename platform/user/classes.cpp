// Window classes: registration, lookup by name or atom, class longs.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/user/user_internal.h"

namespace plat::user::detail {

namespace {

// Keeps the process's window classes in two maps, by lower-case name and by atom, which share one
// record per class and change together under one mutex. RegisterClassExA fills both. AcquireClass
// finds a class and counts one more window on it, ReleaseClass takes that count back, and
// UnregisterClassA refuses while it is above zero.
struct Classes {
  std::mutex mu;
  std::map<std::string, ClassPtr> byName;  // lower-case name
  std::map<ATOM, ClassPtr> byAtom;
};
Classes& ClassTable() {
  static Classes* t = new Classes();
  return *t;
}

// The caller holds t.mu. An atom comes as a small integer in the pointer, so it must be recognised
// before the pointer is read as text.
ClassPtr FindLocked(Classes& t, const char* nameOrAtom) {
  if (IsIntAtom(nameOrAtom)) {
    auto it = t.byAtom.find(static_cast<ATOM>(reinterpret_cast<uintptr_t>(nameOrAtom)));
    return it == t.byAtom.end() ? nullptr : it->second;
  }
  auto it = t.byName.find(Lower(nameOrAtom));
  return it == t.byName.end() ? nullptr : it->second;
}

}  // namespace

// Finding and counting happen under one lock, so UnregisterClassA cannot remove the class in
// between. Balance each non-null result with ReleaseClass.
ClassPtr AcquireClass(const char* nameOrAtom) {
  if (!nameOrAtom) return nullptr;
  Classes& t = ClassTable();
  std::lock_guard lk(t.mu);
  ClassPtr c = FindLocked(t, nameOrAtom);
  if (c) ++c->windows;
  return c;
}

void ReleaseClass(const ClassPtr& cls) {
  if (!cls) return;
  std::lock_guard lk(ClassTable().mu);
  --cls->windows;
}

HBRUSH ClassBrush(const ClassRec& cls) {
  std::lock_guard lk(ClassTable().mu);
  return cls.brush;
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXA) || !wc->lpszClassName || IsIntAtom(wc->lpszClassName) ||
      wc->cbClsExtra < 0 || wc->cbWndExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MyQueue();
  Classes& t = ClassTable();
  std::string key = Lower(wc->lpszClassName);
  std::lock_guard lk(t.mu);
  // The key is lower-case, so "Edit" and "EDIT" are the same class.
  if (t.byName.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<ClassRec>();
  c->atom = AddAtom(wc->lpszClassName);
  // Keeps the caller's spelling, which GetClassNameA returns.
  c->name = wc->lpszClassName;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->clsExtra = wc->cbClsExtra;
  c->wndExtra = wc->cbWndExtra;
  c->brush = wc->hbrBackground;
  c->cursor = wc->hCursor;
  c->icon = wc->hIcon;
  c->smallIcon = wc->hIconSm;
  t.byName.emplace(key, c);
  t.byAtom[c->atom] = c;
  return c->atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
  if (!className) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  Classes& t = ClassTable();
  std::lock_guard lk(t.mu);
  ClassPtr c = FindLocked(t, className);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // Lowering the stored name gives the key used at registration. The local pointer keeps the
  // record valid between the two erasures.
  t.byName.erase(Lower(c->name.c_str()));
  t.byAtom.erase(c->atom);
  return TRUE;
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !buffer || size <= 0) return 0;
  // Leaves room for the zero: "Button" with size 5 gives "Butt" and returns 4.
  int n = static_cast<int>(std::min<size_t>(w->cls->name.size(), static_cast<size_t>(size - 1)));
  memcpy(buffer, w->cls->name.data(), n);
  buffer[n] = 0;
  return n;
}

ULONG_PTR GetClassLongPtrA(HWND hwnd, int index) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  std::lock_guard lk(ClassTable().mu);
  if (index == GCL_STYLE) return w->cls->style;
  if (index == GCLP_HBRBACKGROUND) return reinterpret_cast<ULONG_PTR>(w->cls->brush);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// The record is shared, so a change reaches every window of the class.
ULONG_PTR SetClassLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  std::lock_guard lk(ClassTable().mu);
  ULONG_PTR old;
  if (index == GCL_STYLE) {
    old = w->cls->style;
    w->cls->style = static_cast<UINT>(value);
  } else if (index == GCLP_HBRBACKGROUND) {
    old = reinterpret_cast<ULONG_PTR>(w->cls->brush);
    w->cls->brush = reinterpret_cast<HBRUSH>(value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return old;
}
