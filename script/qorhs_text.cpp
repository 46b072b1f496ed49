// The text members of the QORHS object's system group (see qorhs_text.h).
#include "script/qorhs_text.h"

#include "core/crypto.h"
#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/pathurl.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/timetext.h"
#include "core/variant.h"
#include "core/vars.h"
#include "package/packagekey.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"

#include <plat/env.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/strfmt.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

// Placed alone in the list that QORSplitText answers when an exception stops the split.
constexpr LONG kUnexpected = 311;  // QORERROR_UNEXPECTED
// The plain integer RegisterMacro returns when no setter is installed or the setter answers zero.
constexpr LONG kMacroFailed = 105;
constexpr size_t kKeyedSpare = 512;
// Room behind the address so that QORAdjustURLString can lengthen it in place.
constexpr size_t kAddressSpare = 260;

// Null until QORHSSetMacroSetter installs a function. RegisterMacro loads it once into a local, so
// the null test and the call use the same pointer even if another thread swaps it in between.
std::atomic<QORHSMacroSetter> g_macroSetter{nullptr};

// Argument i as a process-heap ANSI text with spare more bytes; "" for null,
// missing or non-text arguments.
char* ArgText(DISPPARAMS* params, UINT i, size_t spare) {
  const VARIANT* v = QORHSArg(params, i);
  char* text = v != nullptr ? VariantToAnsi(*v, spare) : nullptr;
  // A missing argument and a failed conversion both end as a separate empty block with the same
  // spare, so callers measure, edit and free it like real text.
  if (text == nullptr) text = StrDupEx("", spare);
  return text;
}

// The fallback applies when the argument is absent; one that is present goes through VariantToInt
// whatever its type.
LONG ArgInt(DISPPARAMS* params, UINT i, LONG fallback = 0) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : fallback;
}

// Frees a heap text on scope exit, optionally wiping it first.
struct HeapText {
  // Takes ownership of t, which must come from the process heap because the destructor frees it
  // there. Null is accepted and ignored.
  explicit HeapText(char* t, bool wipe = false) : text(t), wipe_(wipe) {}
  ~HeapText() {
    if (text == nullptr) return;
    // HeapSize covers the whole block, spare bytes included, so text left behind the terminator is
    // wiped too. This has to come before HeapFree.
    if (wipe_) WipeKeyText(text, static_cast<DWORD>(HeapSize(GetProcessHeap(), 0, text)));
    HeapFree(GetProcessHeap(), 0, text);
  }
  // A copy would free the same block twice.
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  char* text;

 private:
  bool wipe_;
};

// A null result means the caller discards the return value, so no array is made.
void Answer(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

// [0, text] (text as ANSI).
void AnswerText(VARIANT* result, const char* text) {
  JSARRAY list;
  // Script reads this 0 first, as the success code; the text is the second element.
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddString(&list, text);
  Answer(result, &list);
}

// Answers a list with no elements. Members use it for empty input and for failure, so script tells
// the two outcomes apart from success by the missing leading 0.
void AnswerEmpty(VARIANT* result) {
  JSARRAY list;
  Answer(result, &list);
}

// ---- base64 ----

HRESULT ToBase64(DISPPARAMS* params, VARIANT* result) {
  HeapText text(ArgText(params, 0, 0));
  // The mask lets just the line-break option of the script's flag word through to the encoder.
  const DWORD flags = static_cast<DWORD>(ArgInt(params, 1)) & kBase64LineBreaks;
  const DWORD n = static_cast<DWORD>(std::strlen(text.text));
  if (n == 0) {
    AnswerEmpty(result);
    return S_OK;
  }
  // The length is computed with the same flags as the encoding below, since line breaks lengthen
  // the output. The 4 extra bytes leave room for the terminator.
  HeapText out(static_cast<char*>(HeapAllocZero(Base64EncodedLength(n, flags) + 4)));
  Base64State state;
  Base64StateInit(&state);
  const DWORD written = Base64EncodeBuffer(out.text, text.text, &state, n, flags);
  out.text[written] = 0;
  AnswerText(result, out.text);
  return S_OK;
}

HRESULT FromBase64(DISPPARAMS* params, VARIANT* result) {
  HeapText text(ArgText(params, 0, 0));
  if (text.text[0] == 0) {
    AnswerEmpty(result);
    return S_OK;
  }
  // Every 4 kept characters give at most 3 bytes.
  HeapText out(static_cast<char*>(HeapAllocZero(std::strlen(text.text) / 4 * 3 + 4)));
  Base64DecodeState state{};
  // "TWFu" has 4 characters, so the block is 4 / 4 * 3 + 4 = 7 bytes; 3 are decoded and the
  // terminator goes to index 3.
  const DWORD n = Base64DecodeText(&state, text.text, reinterpret_cast<uint8_t*>(out.text));
  out.text[n] = 0;
  // Input without decodable characters yields no bytes and is answered like empty input.
  if (n == 0) {
    AnswerEmpty(result);
    return S_OK;
  }
  // The decoded bytes are answered as a zero-terminated ANSI text, so binary data is cut at its
  // first zero byte.
  AnswerText(result, out.text);
  return S_OK;
}

// ---- code pages ----

enum class Conversion { ToUtf8, ToAnsi, ToUtf16 };

// Answers [0, converted text, code]. The leading 0 does not depend on the converter; its own
// return code is the third element.
HRESULT Convert(DISPPARAMS* params, VARIANT* result, Conversion kind) {
  char* text = ArgText(params, 0, 4);
  (void)ArgInt(params, 1);
  // The converters receive the addresses of block and size, so from here on block is the pointer
  // that is read and freed, not text.
  BYTE* block = reinterpret_cast<BYTE*>(text);
  DWORD size = static_cast<DWORD>(std::strlen(text));
  DWORD code = 0;
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  switch (kind) {
    case Conversion::ToUtf8:
      code = TextToUtf8(&block, &size);
      QORArgListAddString(&list, block != nullptr ? reinterpret_cast<const char*>(block) : "");
      break;
    case Conversion::ToAnsi: {
      code = TextToAnsi(&block, &size);
      VARIANT bytes;
      VariantInit(&bytes);
      // The ANSI form goes out as a byte array, while the other two conversions answer strings. A
      // null block counts as empty text.
      VariantSetByteArray(block != nullptr ? reinterpret_cast<const char*>(block) : "", &bytes);
      QORArgListAddVariant(&list, &bytes);
      VariantClear(&bytes);
      break;
    }
    case Conversion::ToUtf16:
      code = ConvertTextBufferToUnicode(&block, &size);
      QORArgListAddBSTR(&list, block != nullptr ? reinterpret_cast<const WCHAR*>(block) : u"", QORARG_END);
      break;
  }
  QORArgListAddUInt(&list, code, QORARG_END);
  // Freed after the list has been filled, because the entries above are built from this block.
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  Answer(result, &list);
  return S_OK;
}

// ---- encipherment ----

// The key text and mode for a password and option word; false when the key
// cannot be made.
bool MakeKey(const char* password, DWORD options, char* key, int* mode) {
  // Must precede the strcpy: key points to a caller's array of kKeyTextSize bytes, and the
  // password length comes from script.
  if (std::strlen(password) > kKeyTextMax) return false;
  std::strcpy(key, password);
  // Works in place on key and mode, so callers measure the key with strlen after this call instead
  // of using the password's length.
  return PrepareCipherKey(key, mode, options) != FALSE;
}

HRESULT Encrypt(DISPPARAMS* params, VARIANT* result) {
  // This is the plain text, so it is wiped on release, as are the password and the work buffer.
  HeapText text(ArgText(params, 0, kKeyedSpare), true);
  HeapText password(ArgText(params, 1, 0), true);
  const DWORD options = static_cast<DWORD>(ArgInt(params, 2));
  const DWORD n = static_cast<DWORD>(std::strlen(text.text));
  char key[kKeyTextSize] = {};
  int mode = kBlowfishCBC;
  // Empty text is tested first, so no key is made for it. The key array is wiped on this path as
  // well, since MakeKey may already have copied the password into it before failing.
  if (n == 0 || !MakeKey(password.text, options, key, &mode)) {
    WipeKeyText(key, sizeof key);
    AnswerEmpty(result);
    return S_OK;
  }
  // Rounds up to the next multiple of 8 above n, the Blowfish block size: 5 gives 8 and 8 gives
  // 16. Between 1 and 8 zero bytes therefore follow the text, and they mark its end after
  // decryption.
  const DWORD length = n - (n % 8) + 8;
  // The padding relies on this block being zeroed, as just the n text bytes are copied in.
  HeapText buffer(static_cast<char*>(HeapAllocZero(length + 8)), true);
  std::memcpy(buffer.text, text.text, n);
  // Input and output are the same buffer, so the plain text is overwritten by its cipher text.
  const BOOL ok = BlowfishEncryptWithKey(static_cast<DWORD>(std::strlen(key)), length, key, buffer.text,
                                         buffer.text, mode);
  // Done before the outcome is tested, so the key is gone on both paths.
  WipeKeyText(key, sizeof key);
  if (!ok) {
    AnswerEmpty(result);
    return S_OK;
  }
  HeapText out(static_cast<char*>(HeapAllocZero(Base64EncodedLength(length, 0) + 4)));
  Base64State state;
  Base64StateInit(&state);
  // Encoded without line breaks, matching the flags of 0 used for the size above.
  const DWORD written = Base64EncodeBuffer(out.text, buffer.text, &state, length, 0);
  out.text[written] = 0;
  AnswerText(result, out.text);
  return S_OK;
}

HRESULT Decrypt(DISPPARAMS* params, VARIANT* result) {
  // The input is cipher text and is freed without wiping; the buffer below will hold the plain
  // text and is wiped.
  HeapText text(ArgText(params, 0, kKeyedSpare));
  HeapText password(ArgText(params, 1, 0), true);
  const DWORD options = static_cast<DWORD>(ArgInt(params, 2));
  char key[kKeyTextSize] = {};
  int mode = kBlowfishCBC;
  if (text.text[0] == 0 || !MakeKey(password.text, options, key, &mode)) {
    WipeKeyText(key, sizeof key);
    AnswerEmpty(result);
    return S_OK;
  }
  // Three bytes for each 4 characters, plus slack for an incomplete last group and the terminator:
  // 12 characters give a block of 25 bytes, of which 8 or 9 are filled.
  HeapText buffer(static_cast<char*>(HeapAllocZero(std::strlen(text.text) / 4 * 3 + 16)), true);
  Base64DecodeState state{};
  const DWORD decoded = Base64DecodeText(&state, text.text, reinterpret_cast<uint8_t*>(buffer.text));
  // Decrypts in place over the number of bytes actually decoded, not over the size of the block.
  const BOOL ok = BlowfishDecryptWithKey(static_cast<DWORD>(std::strlen(key)), decoded, key, buffer.text,
                                         buffer.text, mode);
  WipeKeyText(key, sizeof key);
  if (!ok) {
    AnswerEmpty(result);
    return S_OK;
  }
  // Bounds the text even if the data holds no zero. For output of Encrypt the padding ends it
  // sooner: "hello" decrypts to 8 bytes, the last three of them zero.
  buffer.text[decoded] = 0;
  AnswerText(result, buffer.text);
  return S_OK;
}

// ---- digests ----

HRESULT Md5(DISPPARAMS* params, VARIANT* result) {
  // The spare is needed when the argument is a path, which is normalized in place below.
  HeapText text(ArgText(params, 0, MAX_PATH));
  // Bit 0 chooses what is digested: clear for the text itself, set for the file it names. An
  // omitted second argument reads as 0, so the text is the default.
  const DWORD flags = static_cast<DWORD>(ArgInt(params, 1));
  const size_t n = std::strlen(text.text);
  // 32 hexadecimal digits and the terminator.
  char hex[33] = {};
  bool ok = false;
  if (n == 0) {
    ok = false;
  } else if ((flags & 1) == 0) {
    ok = MD5Hex(static_cast<DWORD>(n), text.text, hex) != FALSE;
  } else {
    // The capacity passed equals the block's usable size: n characters, the MAX_PATH spare and the
    // terminator. The spare in ArgText and this sum must change together.
    SmartNormalizePathInPlace(text.text, n + MAX_PATH + 1);
    // A file that cannot be opened leaves ok false and is answered with the empty list.
    HANDLE file = CreateLocalFileExt(text.text, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, FALSE);
    if (file != INVALID_HANDLE_VALUE) {
      ok = MD5OfFile(file, hex) != FALSE;
      VFSCloseHandle(&file);
    }
  }
  if (ok)
    AnswerText(result, hex);
  else
    AnswerEmpty(result);
  return S_OK;
}

// ---- the other text utilities ----

HRESULT MatchWildcard(DISPPARAMS* params, VARIANT* result) {
  HeapText name(ArgText(params, 0, 0));
  HeapText patterns(ArgText(params, 1, 0));
  const DWORD option = static_cast<DWORD>(ArgInt(params, 2));
  JSARRAY list;
  // Script passes the name first and the patterns second, the reverse of this call. A match
  // answers [0] and a mismatch [], with no text in either case.
  if (MatchWildcardList(patterns.text, name.text, option)) QORArgListAddInt(&list, 0, QORARG_END);
  Answer(result, &list);
  return S_OK;
}

HRESULT RemoveAccents(DISPPARAMS* params, VARIANT* result) {
  HeapText text(ArgText(params, 0, 0));
  // Edits the block in place without spare room, so it depends on the folded text not being longer
  // than the original.
  FoldAccents(text.text);
  AnswerText(result, text.text);
  return S_OK;
}

HRESULT AdjustAddress(DISPPARAMS* params, VARIANT* result) {
  HeapText text(ArgText(params, 0, kAddressSpare));
  const DWORD flags = static_cast<DWORD>(ArgInt(params, 1));
  // Empty text is rejected before the call; a failed adjustment gives the same empty list.
  if (text.text[0] != 0 && QORAdjustURLString(text.text, flags))
    AnswerText(result, text.text);
  else
    AnswerEmpty(result);
  return S_OK;
}

HRESULT FormattedTime(DISPPARAMS* params, VARIANT* result) {
  char buffer[64] = {};
  FormatDuration(static_cast<int>(ArgInt(params, 0)), buffer);
  AnswerText(result, buffer);
  return S_OK;
}

HRESULT FormattedNumber(DISPPARAMS* params, VARIANT* result) {
  char buffer[64] = {};
  // Read as unsigned, so -1 is formatted as 4294967295 and no minus sign appears.
  const auto value = static_cast<DWORD>(ArgInt(params, 0));
  FormatNumberGrouped(static_cast<double>(value), buffer, sizeof buffer);
  AnswerText(result, buffer);
  return S_OK;
}

HRESULT FormattedFileSize(DISPPARAMS* params, VARIANT* result) {
  char buffer[65] = {};
  const VARIANT* v = QORHSArg(params, 0);
  // Read as a double because sizes beyond 32 bits do not fit the integer arguments used elsewhere.
  const double size = v != nullptr ? VariantToDouble(*v) : 0.0;
  // Outside the 64-bit range the size is pinned to its ends.
  LONGLONG whole = 0;
  // Converting a double outside the target range is undefined in C++, hence the tests before the
  // cast. The limit of 9.2e18 lies just below 2^63, about 9.22e18. NaN fails every comparison,
  // including size == size, and leaves the size at 0.
  if (size >= 9.2e18)
    whole = 0x7FFFFFFFFFFFFFFFLL;
  else if (size <= -9.2e18)
    whole = -0x7FFFFFFFFFFFFFFFLL;
  else if (size == size)
    whole = static_cast<LONGLONG>(size);
  StrFormatByteSize64A(whole, buffer, 64);
  AnswerText(result, buffer);
  return S_OK;
}

HRESULT RegisterMacro(DISPPARAMS* params, VARIANT* result) {
  HeapText name(ArgText(params, 0, 0));
  HeapText value(ArgText(params, 1, 0));
  const QORHSMacroSetter setter = g_macroSetter.load();
  const bool ok = setter != nullptr && setter(name.text, value.text) != 0;
  // Answers a bare integer, not a list as most members here do.
  QORHSReturnInt(result, ok ? 0 : kMacroFailed);
  return S_OK;
}

HRESULT ProcessMacro(DISPPARAMS* params, VARIANT* result) {
  // Held as a raw pointer at first, because ExpandVariables takes the block and returns the one to
  // use from then on. HeapText takes over after that call, so a single block is freed.
  char* text = ArgText(params, 0, 0);
  LONG length = static_cast<LONG>(std::strlen(text));
  LONG growth = 0;
  text = ExpandVariables(nullptr, text, &length, &growth, kExpandGrow);
  HeapText expanded(text);
  AnswerText(result, expanded.text != nullptr ? expanded.text : "");
  return S_OK;
}

HRESULT ProcessSystemMacro(DISPPARAMS* params, VARIANT* result) {
  HeapText text(ArgText(params, 0, 0));
  // With no buffer the function returns the size needed, terminator included; 0 means failure.
  const DWORD needed = ExpandEnvironmentStringsA(text.text, nullptr, 0);
  if (needed == 0) {
    AnswerEmpty(result);
    return S_OK;
  }
  HeapText out(static_cast<char*>(HeapAllocZero(needed + 1)));
  const DWORD got = ExpandEnvironmentStringsA(text.text, out.text, needed + 1);
  // A result larger than the buffer means the expansion grew between the two calls, for example
  // through a changed variable. The buffer is then not usable and the answer is empty.
  if (got == 0 || got > needed + 1) {
    AnswerEmpty(result);
    return S_OK;
  }
  AnswerText(result, out.text);
  return S_OK;
}

// The field mask of a width: 2^w - 1 (every bit from 32 on, none below 1).
DWORD FieldMask(LONG width) {
  // Widths of 32 and more need their own case because shifting a 32-bit value by 32 is undefined
  // in C++. A width of 4 gives 16 - 1 = 15.
  if (width <= 0) return 0;
  if (width >= 32) return 0xFFFFFFFFu;
  return (1u << width) - 1;
}

// Bit position of field number index when the word is cut into fields of the given width. The
// remainder keeps the shift within 0 to 31, so high indexes wrap: width 8 and index 5 give 40 % 32
// = 8, the same field as index 1.
DWORD FieldShift(LONG width, LONG index) {
  if (index < 0) index = 0;
  return (static_cast<DWORD>(width) * static_cast<DWORD>(index)) % 32;
}

HRESULT GetBits(DISPPARAMS* params, VARIANT* result) {
  const auto value = static_cast<DWORD>(ArgInt(params, 0));
  const LONG width = ArgInt(params, 1);
  const LONG index = ArgInt(params, 2);
  // For value 0x1234, width 4 and index 1 the shift is 4, 0x123 remains, and the mask 0xF leaves
  // 3.
  const DWORD field = (value >> FieldShift(width, index)) & FieldMask(width);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddInt(&list, static_cast<LONG>(field), QORARG_END);
  Answer(result, &list);
  return S_OK;
}

HRESULT SetBits(DISPPARAMS* params, VARIANT* result) {
  const auto value = static_cast<DWORD>(ArgInt(params, 0));
  const LONG width = ArgInt(params, 1);
  const LONG index = ArgInt(params, 2);
  const auto field = static_cast<DWORD>(ArgInt(params, 3));
  const DWORD shift = FieldShift(width, index);
  // Clears the old field, then puts the new one in. Value 0x1234, width 4, index 1 and field 0xA
  // give 0x1204 | 0xA0 = 0x12A4.
  const DWORD out = (field << shift) | (value & ~(FieldMask(width) << shift));
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddInt(&list, static_cast<LONG>(out), QORARG_END);
  Answer(result, &list);
  return S_OK;
}

// ---- splitting ----

const WCHAR* WideArg(DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  // Script engines can pass a variable as a reference to another variant; one such level is
  // followed.
  if (v != nullptr && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  if (v == nullptr) return u"";
  // The pointer still belongs to the caller's argument, so it is valid during the call and must
  // not be freed. Arguments that are not strings are not converted and read as "".
  if (v->vt == VT_BSTR) return v->bstrVal != nullptr ? v->bstrVal : u"";
  if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal != nullptr && *v->pbstrVal != nullptr) return *v->pbstrVal;
  return u"";
}

HRESULT Split(DISPPARAMS* params, VARIANT* result) {
  const VARIANT* strip = QORHSArg(params, 2);
  HeapText options(ArgText(params, 3, 0));
  QORSplitText(WideArg(params, 0), WideArg(params, 1), strip != nullptr && VariantToBool(*strip), options.text,
               result);
  return S_OK;
}

bool IsLineEnd(WCHAR c) { return c == u'\r' || c == u'\n'; }

// Folds the letters a to z alone, so a caseless search in FindText still tells accented letters of
// different case apart.
WCHAR Fold(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c; }

// Strips one pair of surrounding quotes (double, or single when allowed).
void StripQuotes(std::u16string* token) {
  // Two characters are required so that a lone quote is not taken for both the opening and the
  // closing one.
  if (token->size() >= 2) {
    const WCHAR q = token->front();
    if ((q == u'"' || q == u'\'') && token->back() == q) {
      token->erase(token->size() - 1);
      token->erase(0, 1);
    }
  }
}

// Position of the next whole delimiter from pos (text.size() when none),
// optionally skipping double-quoted spans.
size_t FindText(const std::u16string& text, size_t pos, const std::u16string& delimiter, bool caseSensitive,
                bool quotes) {
  // Every search starts outside quotes, so pos should not lie inside a quoted span.
  bool inQuotes = false;
  for (size_t i = pos; i < text.size(); ++i) {
    const WCHAR c = text[i];
    // A quote after a backslash does not open or close a span. A span that is left open hides all
    // later delimiters, and the rest of the text becomes one token.
    if (quotes && c == u'"' && (i == 0 || text[i - 1] != u'\\')) {
      inQuotes = !inQuotes;
      continue;
    }
    // The length test keeps text[i + k] in bounds; the subtraction cannot wrap because i is below
    // the size.
    if (inQuotes || text.size() - i < delimiter.size()) continue;
    size_t k = 0;
    while (k < delimiter.size() && (caseSensitive ? text[i + k] == delimiter[k]
                                                  : Fold(text[i + k]) == Fold(delimiter[k])))
      ++k;
    if (k == delimiter.size()) return i;
  }
  return text.size();
}

// Position of the next character of the set from pos (text.size() when none).
size_t FindAny(const std::u16string& text, size_t pos, const std::u16string& set, bool caseSensitive,
               bool doubleQuotes, bool singleQuotes) {
  // The search starts at pos, but the difference below is taken from the start of the text, so the
  // result is an absolute position.
  const WCHAR* found = WStrFindCharOutsideQuotes(caseSensitive, set.c_str(), text.c_str() + pos, doubleQuotes,
                                                 singleQuotes);
  return found != nullptr ? static_cast<size_t>(found - text.c_str()) : text.size();
}

// The delimiter must not be empty, as delimiter[0] is examined; QORSplitText rejects that case
// beforehand.
void SplitTokens(const std::u16string& text, const std::u16string& delimiter, bool strip, bool caseSensitive,
                 bool quotes, bool singleQuotes, bool tokenArray, JSARRAY* list) {
  // Two or more characters are matched as one unit unless tokenArray is set, in which case each of
  // them separates on its own. With "; " the text "a; b;c" gives "a" and "b;c" as a unit. The
  // singleQuotes flag affects just the character search.
  const bool whole = delimiter.size() >= 2 && !tokenArray;
  std::u16string set = delimiter;
  // A line-end delimiter ends a token at either line-end character.
  if (!whole && !tokenArray && IsLineEnd(delimiter[0])) set = u"\r\n";
  if (!whole && !tokenArray && !IsLineEnd(delimiter[0])) set = delimiter.substr(0, 1);
  std::u16string token;
  token.reserve(1024);
  size_t pos = 0;
  // Text ending in a delimiter gives no last empty token: "a,b," yields "a" and "b", whereas ",a"
  // yields "" and "a".
  while (pos < text.size()) {
    const size_t found = whole ? FindText(text, pos, delimiter, caseSensitive, quotes)
                               : FindAny(text, pos, set, caseSensitive, quotes, singleQuotes);
    token.assign(text, pos, found - pos);
    if (strip) StripQuotes(&token);
    QORArgListAddBSTR(list, token.c_str(), QORARG_END);
    if (found >= text.size()) break;
    // A run of line ends counts as one separator, so "a\r\n\r\nb" gives "a" and "b" without empty
    // tokens between them.
    if (IsLineEnd(text[found])) {
      pos = found;
      while (pos < text.size() && IsLineEnd(text[pos])) ++pos;
    } else {
      pos = found + (whole ? delimiter.size() : 1);
    }
  }
}

// Adds one nested list per record to list. Quotes are handled here on their own rules, independent
// of the quotes options of SplitTokens.
void SplitCsv(const std::u16string& text, WCHAR delimiter, bool strip, JSARRAY* list) {
  std::u16string field;
  field.reserve(1024);
  size_t pos = 0;
  while (pos < text.size()) {
    JSARRAY row;
    // Runs at least once per record. After a delimiter it goes round again even at the end of the
    // text, so "a," gives the row "a", "".
    for (;;) {
      field.clear();
      // A field counts as quoted just when the quote is its first character; a quote further in is
      // ordinary text. Delimiters and line ends inside the quotes belong to the field.
      if (pos < text.size() && text[pos] == u'"') {
        // Quoted up to the next lone double quote; "" stands for one.
        size_t i = pos + 1;
        std::u16string inner;
        while (i < text.size()) {
          if (text[i] == u'"') {
            if (i + 1 < text.size() && text[i + 1] == u'"') {
              inner += u'"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          inner += text[i++];
        }
        size_t j = i;
        while (j < text.size() && text[j] != delimiter && !IsLineEnd(text[j])) ++j;
        // Stripped, the field is the unquoted content plus whatever follows the closing quote: "a
        // ""b""" becomes a "b". Otherwise the source text is kept as it stands, outer and doubled
        // quotes included.
        field = strip ? inner + text.substr(i, j - i) : text.substr(pos, j - pos);
        pos = j;
      } else {
        size_t j = pos;
        while (j < text.size() && text[j] != delimiter && !IsLineEnd(text[j])) ++j;
        field.assign(text, pos, j - pos);
        pos = j;
      }
      QORArgListAddBSTR(&row, field.c_str(), QORARG_END);
      if (pos < text.size() && text[pos] == delimiter) {
        ++pos;
        continue;
      }
      break;
    }
    while (pos < text.size() && IsLineEnd(text[pos])) ++pos;
    // The line ends were skipped as a run, so blank lines between records add no rows. One at the
    // very start still gives a row with an empty field.
    QORArgListAddArgList(list, &row);
  }
}

// Registration of the names.
struct MemberName {
  // The spelling under which script calls the member; the id leads to its case in
  // QORHSInvokeTextMembers, so a new entry needs both.
  const char16_t* name;
  DISPID id;
};
constexpr MemberName kMembers[] = {
    {u"QORConvertToBase64", DISPID_QORHS_CONVERTTOBASE64},
    {u"QORConvertFromBase64", DISPID_QORHS_CONVERTFROMBASE64},
    {u"QORAnsiToUTF8", DISPID_QORHS_ANSITOUTF8},
    {u"QORUTF8ToAnsi", DISPID_QORHS_UTF8TOANSI},
    {u"QORUTF8ToUTF16", DISPID_QORHS_UTF8TOUTF16},
    {u"QOREncryptBuffer", DISPID_QORHS_ENCRYPTBUFFER},
    {u"QORDecryptBuffer", DISPID_QORHS_DECRYPTBUFFER},
    {u"QORMD5", DISPID_QORHS_MD5},
    {u"QORSplit", DISPID_QORHS_SPLIT},
    {u"QORMatchWildcard", DISPID_QORHS_MATCHWILDCARD},
    {u"QORRemoveStringAccents", DISPID_QORHS_REMOVESTRINGACCENTS},
    {u"QORAdjustURLString", DISPID_QORHS_ADJUSTURLSTRING},
    {u"QORGetFormatedTime", DISPID_QORHS_GETFORMATEDTIME},
    {u"QORGetFormatedNumber", DISPID_QORHS_GETFORMATEDNUMBER},
    {u"QORGetFormatedFileSize", DISPID_QORHS_GETFORMATEDFILESIZE},
    {u"QORRegisterMacro", DISPID_QORHS_REGISTERMACRO},
    {u"QORProcessMacro", DISPID_QORHS_PROCESSMACRO},
    {u"QORProcessSystemMacro", DISPID_QORHS_PROCESSSYSTEMMACRO},
    {u"QORGetBits", DISPID_QORHS_GETBITS},
    {u"QORSetBits", DISPID_QORHS_SETBITS},
};

}  // namespace

// Returns the setter replaced, so a caller can put it back later; null switches macro registration
// off.
QORHSMacroSetter QORHSSetMacroSetter(QORHSMacroSetter setter) { return g_macroSetter.exchange(setter); }

void QORSplitText(const WCHAR* text, const WCHAR* delimiter, bool stripQuotes, const char* options,
                  VARIANT* result) {
  JSARRAY list;
  // Without a delimiter the answer is the empty list, with no leading 0.
  if (delimiter == nullptr || delimiter[0] == 0) {
    Answer(result, &list);
    return;
  }
  // The string work can throw when memory runs out, and an exception must not pass through the COM
  // call that leads here.
  try {
    const char* o = options != nullptr ? options : "";
    const bool csv = StrFindListItem(o, "ascsv", TRUE) != nullptr;
    const bool caseSensitive = StrFindListItem(o, "case", TRUE) != nullptr;
    const bool quotes = StrFindListItem(o, "quotes", TRUE) != nullptr;
    const bool singleQuotes = StrFindListItem(o, "singlequotes", TRUE) != nullptr;
    const bool tokenArray = StrFindListItem(o, "tokenarray", TRUE) != nullptr;
    const std::u16string body = text != nullptr ? text : u"";
    const std::u16string delim = delimiter;
    // Goes in before the tokens, because the split functions append to the same list.
    QORArgListAddInt(&list, 0, QORARG_END);
    // With ascsv just the first delimiter character counts, and case, quotes, singlequotes and
    // tokenarray have no effect.
    if (csv)
      SplitCsv(body, delim[0], stripQuotes, &list);
    else
      SplitTokens(body, delim, stripQuotes, caseSensitive, quotes, singleQuotes, tokenArray, &list);
  } catch (...) {
    // Drops the 0 and any tokens already added, so script sees the error code alone and not a
    // partial result.
    QORArgListClear(&list);
    QORArgListAddInt(&list, kUnexpected, QORARG_END);
  }
  Answer(result, &list);
}

HRESULT QORHSInvokeTextMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  // During construction the call registers the names and returns before params or id are looked
  // at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const MemberName& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  // Other callback states need nothing from this part and are reported as handled.
  if (object->inCallback() != 0) return S_OK;
  UINT low = 0;
  UINT high = 0;
  // Each case chooses a member and its inclusive range of argument counts; the call itself comes
  // after the common check. The lambdas capture nothing, which lets them convert to this plain
  // function pointer.
  HRESULT (*member)(DISPPARAMS*, VARIANT*) = nullptr;
  switch (id) {
    case DISPID_QORHS_CONVERTTOBASE64: low = high = 2, member = ToBase64; break;
    case DISPID_QORHS_CONVERTFROMBASE64: low = high = 1, member = FromBase64; break;
    case DISPID_QORHS_ANSITOUTF8:
      low = high = 2, member = [](DISPPARAMS* p, VARIANT* r) { return Convert(p, r, Conversion::ToUtf8); };
      break;
    case DISPID_QORHS_UTF8TOANSI:
      low = high = 2, member = [](DISPPARAMS* p, VARIANT* r) { return Convert(p, r, Conversion::ToAnsi); };
      break;
    case DISPID_QORHS_UTF8TOUTF16:
      low = high = 2, member = [](DISPPARAMS* p, VARIANT* r) { return Convert(p, r, Conversion::ToUtf16); };
      break;
    case DISPID_QORHS_ENCRYPTBUFFER: low = high = 3, member = Encrypt; break;
    case DISPID_QORHS_DECRYPTBUFFER: low = high = 3, member = Decrypt; break;
    // The one member here with an optional argument, its flags.
    case DISPID_QORHS_MD5: low = 1, high = 2, member = Md5; break;
    case DISPID_QORHS_SPLIT: low = high = 4, member = Split; break;
    case DISPID_QORHS_MATCHWILDCARD: low = high = 3, member = MatchWildcard; break;
    case DISPID_QORHS_REMOVESTRINGACCENTS: low = high = 1, member = RemoveAccents; break;
    case DISPID_QORHS_ADJUSTURLSTRING: low = high = 2, member = AdjustAddress; break;
    case DISPID_QORHS_GETFORMATEDTIME: low = high = 1, member = FormattedTime; break;
    case DISPID_QORHS_GETFORMATEDNUMBER: low = high = 1, member = FormattedNumber; break;
    case DISPID_QORHS_GETFORMATEDFILESIZE: low = high = 1, member = FormattedFileSize; break;
    case DISPID_QORHS_REGISTERMACRO: low = high = 2, member = RegisterMacro; break;
    case DISPID_QORHS_PROCESSMACRO: low = high = 1, member = ProcessMacro; break;
    case DISPID_QORHS_PROCESSSYSTEMMACRO: low = high = 1, member = ProcessSystemMacro; break;
    case DISPID_QORHS_GETBITS: low = high = 3, member = GetBits; break;
    case DISPID_QORHS_SETBITS: low = high = 4, member = SetBits; break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  // Has to precede the call, so a wrong count or call type is refused before a member reads its
  // arguments. Any result but S_OK goes back unchanged.
  const HRESULT hr = QORHSCheckCall(flags, params, low, high);
  if (hr != S_OK) return hr;
  return member(params, result);
}
