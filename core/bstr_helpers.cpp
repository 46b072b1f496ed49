/*
 * Converts ANSI text to BSTRs by way of a temporary wide string, and makes new GUIDs as plain or
 * braced text.
 */
#include "core/bstr_helpers.h"

#include "core/textenc.h"

#include <plat/heap.h>
#include <plat/strfmt.h>

#include <cstring>

void FreeBSTR(BSTR* text) {
  if (!text) return;
  SysFreeString(*text);
  *text = nullptr;
}

BSTR AnsiToBSTR(const char* text) {
  if (!text) return nullptr;
  WCHAR* wide = AnsiToWide(text, 0);
  if (!wide) return nullptr;
  BSTR b = SysAllocString(wide);
  // SysAllocString made its own copy, so the temporary is released here even if that allocation
  // failed.
  HeapFree(GetProcessHeap(), 0, wide);
  return b;
}

BSTR AnsiToBSTROut(const char* text, BSTR* out) {
  BSTR b = AnsiToBSTR(text);
  if (out) *out = b;
  return b;
}

BOOL CreateGuidString(char* buffer) {
  if (!buffer) return FALSE;
  GUID g;
  if (FAILED(CoCreateGuid(&g))) return FALSE;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&g, &text) != RPC_S_OK || !text) return FALSE;
  // 36 characters of GUID text and the terminator.
  std::memcpy(buffer, text, 37);
  RpcStringFreeA(&text);
  return TRUE;
}

char* NewGuidString() {
  GUID g{};
  if (FAILED(CoCreateGuid(&g))) return nullptr;
  auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 39));
  if (text == nullptr) return nullptr;
  text[0] = '{';
  // The 36 characters fill positions 1 to 36, between the braces at 0 and 37.
  plat::GuidToText(g, text + 1, true);
  text[37] = '}';
  text[38] = '\0';
  return text;
}
