// The identity record another instance answers with, read on any bytes: no
// crash, no read beyond the record, ten values for a full record, and every
// text within its field.
#include "htmlhost/members/application_group.h"

#include "script/return_data.h"

#include <cstdint>
#include <cstdlib>
#include <cwchar>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2 * kQORIdentityRecordSize) return 0;
  JSARRAY list;
  const BOOL read = QORHSIdentityToList(data, size, &list);
  Check(read == (size >= kQORIdentityRecordSize));
  Check(QORArgListCount(&list) == (read ? 10 : 0));
  static const size_t kTextLimit[10] = {0, 1024, 512, 513, 0, 0, 0, 64, 260, 65};
  for (LONG i = 0; i < QORArgListCount(&list); ++i) {
    const VARIANT* v = QORArgListAt(&list, i);
    Check(v != nullptr);
    if (kTextLimit[i] != 0) {
      Check(v->vt == VT_BSTR);
      Check(SysStringLen(v->bstrVal) <= kTextLimit[i]);
    }
  }
  return 0;
}
