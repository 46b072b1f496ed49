// Argument texts of the start-up subsystem's script classes (see object_args.h).
#include "startup/object_args.h"

#include "core/variant.h"

#include <plat/heap.h>

namespace {

// Turns script values into strings and script paths into resolved ones. ScriptArgAnsi and
// ScriptArgUtf8 share ArgText and differ in the converter they pass, while ScriptPathText wraps
// its text in a VARIANT for VariantToPath. The heap texts that come back are copied into strings
// and freed here.
void FreeHeapText(char* text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

bool ArgAsBstr(const VARIANT* v, VARIANT* out) {
  VariantInit(out);
  if (v == nullptr) return false;
  return VariantChangeType(out, const_cast<VARIANT*>(v), 0, VT_BSTR) == S_OK && out->vt == VT_BSTR;
}

std::string ArgText(const VARIANT* v, char* (*convert)(VARIANT, std::size_t)) {
  VARIANT b;
  if (!ArgAsBstr(v, &b)) return "";
  char* text = convert(b, 0);
  std::string out = text != nullptr ? text : "";
  FreeHeapText(text);
  VariantClear(&b);
  return out;
}

}  // namespace

std::string ScriptArgAnsi(const VARIANT* value) { return ArgText(value, VariantToAnsi); }

std::string ScriptArgUtf8(const VARIANT* value) { return ArgText(value, VariantToUtf8); }

bool ScriptPathText(const std::string& text, std::string* out, std::size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  VARIANT v;
  VariantFromString(text.c_str(), &v);
  char* path = VariantToPath(v, 0, FALSE);
  VariantClear(&v);
  if (path == nullptr) return false;
  *out = path;
  FreeHeapText(path);
  // Checked again because resolving can lengthen the path; out is already overwritten when this
  // returns false.
  return !out->empty() && out->size() <= limit;
}
