// Package key texts and keyed Blowfish calls.
#include "package/packagekey.h"

#include "core/crypto.h"

#include <cstring>
#include <memory>

// Turns passwords into key texts and runs single Blowfish buffer calls under a key text.
// PrepareCipherKey settles the key text and mode for a call. The two public cipher entries differ
// only in the flag they hand to RunWithKey, which sets up its own context for each call, so no
// chaining state carries over.
BOOL MakePackageKey(const char* password, char* keyText) {
  if (!password) return 1;
  if (!password[0]) return GetDefaultPackageKey(keyText, 0);
  MD5Hex(static_cast<DWORD>(std::strlen(password)), password, keyText);
  return 1;
}

BOOL PrepareCipherKey(char* keyText, int* mode, DWORD options) {
  // The bounded scan gives up one character past the limit, so a text of 56 passes and one of 57
  // fails.
  if (!keyText || strnlen(keyText, kBlowfishMaxKey + 1) > kBlowfishMaxKey) return 0;
  if (mode) *mode = (options & 1) ? kBlowfishECB : kBlowfishCBC;
  // Bit 1 is tested before emptiness: options 3 gives ECB and the built-in text, whatever keyText
  // held.
  if (options & 2)
    GetBuiltInKeyText(keyText);
  else if (!keyText[0])
    GetDefaultPackageKey(keyText, 0);
  return 1;
}

namespace {

BOOL RunWithKey(bool encrypt, DWORD keyLength, DWORD dataLength, const char* key, const void* input, void* output,
                int mode) {
  // Nothing here pads the data: 16 bytes pass, 20 are refused with the output untouched.
  if (!dataLength || dataLength % 8 || !input || !output) return 0;
  try {
    auto context = std::make_unique<BlowfishContext>();
    static const uint32_t kZeroIv[2] = {0, 0};
    BlowfishInit(key, context.get(), key ? keyLength : 0, kZeroIv);
    BOOL ok = encrypt ? BlowfishEncryptBuffer(dataLength, output, mode, context.get(), input)
                      : BlowfishDecryptBuffer(dataLength, output, mode, context.get(), input);
    BlowfishWipe(context.get());
    return ok;
  } catch (...) {
    return 0;
  }
}

}  // namespace

BOOL BlowfishEncryptWithKey(DWORD keyLength, DWORD dataLength, const char* key, const void* input, void* output,
                            int mode) {
  return RunWithKey(true, keyLength, dataLength, key, input, output, mode);
}

BOOL BlowfishDecryptWithKey(DWORD keyLength, DWORD dataLength, const char* key, const void* input, void* output,
                            int mode) {
  return RunWithKey(false, keyLength, dataLength, key, input, output, mode);
}
