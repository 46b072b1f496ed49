// Windows-1252 and UTF-8 conversions to and from UTF-16.
#include <plat/codepage.h>
#include <plat/errors.h>

#include "platform/base/utf8.h"

#include <cstring>

namespace {

// 0x80..0x9F of Windows-1252; the five undefined bytes map to the C1
// control of the same number so that every byte round-trips.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

// The two kinds of page the converters handle. The OEM pages share the Ansi path, so their text
// goes through the Windows-1252 table too. CP_UTF16LE counts as Bad here although IsValidCodePage
// accepts it.
enum class Page { Ansi, Utf8, Bad };

Page Classify(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_WINANSI:
    case CP_OEM850:
      return Page::Ansi;
    case CP_UTF8:
      return Page::Utf8;
    default:
      return Page::Bad;
  }
}

// Decodes one UTF-8 character at s[0..n). Returns the number of bytes taken
// (at least 1) and sets *cp, or *cp = -1 for an ill-formed sequence, in which
// case the count is the length of its maximal ill-formed subpart.
size_t DecodeUtf8(const unsigned char* s, size_t n, int32_t* cp) {
  unsigned char b = s[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t need;
  // lo and hi bound the second byte only; later ones may be anything in 80..BF. E0 needs A0 or
  // more because U+0800, the first three-byte character, is E0 A0 80; F0 needs 90 because U+10000
  // is F0 90 80 80.
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t v;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5..FF.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = -1;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    // Tested before s[i] is read. E2 82 at the end of the input gives one error that takes both
    // bytes.
    if (i >= n) {
      *cp = -1;
      return i;
    }
    unsigned char c = s[i];
    unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    // The offending byte is not taken: for E2 41 the count is 1, and 41 is decoded as 'A' on the
    // next call.
    if (c < l || c > h) {
      *cp = -1;
      return i;
    }
    // E2 82 AC runs 0x2, 0x82, 0x20AC.
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return i;
}

// Lets the converters set the error and return their failure value, 0, in one statement.
int FailWith(DWORD err) {
  SetLastError(err);
  return 0;
}

}  // namespace

UINT GetACP() { return CP_WINANSI; }
UINT GetOEMCP() { return CP_OEM850; }

BOOL IsValidCodePage(UINT cp) {
  return cp == CP_ACP || cp == CP_OEMCP || cp == CP_WINANSI || cp == CP_OEM850 || cp == CP_UTF16LE ||
         cp == CP_UTF8;
}

BOOL GetCPInfo(UINT cp, CPINFO* info) {
  if (!info || !IsValidCodePage(cp)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memset(info, 0, sizeof(*info));
  info->DefaultChar[0] = '?';
  info->MaxCharSize = cp == CP_UTF8 ? 4 : cp == CP_UTF16LE ? 2 : 1;
  return TRUE;
}

namespace plat {
WCHAR Cp1252ToWide(BYTE b) {
  // Outside 80..9F a Windows-1252 byte equals its code point. Byte 0x80 takes kHigh[0], U+20AC.
  if (b >= 0x80 && b <= 0x9F) return kHigh[b - 0x80];
  return b;
}

// Returns false and leaves *out alone when the character has no byte. U+0081 is found through the
// table, but U+0080 is not in it and fails.
bool WideToCp1252(WCHAR c, BYTE* out) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
    *out = static_cast<BYTE>(c);
    return true;
  }
  for (int i = 0; i < 32; ++i) {
    if (kHigh[i] == c) {
      *out = static_cast<BYTE>(0x80 + i);
      return true;
    }
  }
  return false;
}
}  // namespace plat

// With dstLen 0 nothing is written and the needed length is returned. Otherwise units are stored
// as they are decoded, so a failure part way leaves the earlier ones in dst.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen) {
  Page page = Classify(codePage);
  // An empty source is an error, not an empty result, which keeps 0 free to mean failure. dst may
  // be null only when measuring.
  if (page == Page::Bad || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
    return FailWith(ERROR_INVALID_PARAMETER);
  // The Ansi page accepts the other flags below, but the loop does not act on them: every byte has
  // a mapping there.
  if (page == Page::Utf8 && (flags & ~MB_ERR_INVALID_CHARS)) return FailWith(ERROR_INVALID_FLAGS);
  if (flags & ~(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS))
    return FailWith(ERROR_INVALID_FLAGS);
  // With -1 the terminator is converted and counted as well. An explicit length adds none.
  size_t n = srcLen == -1 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  const bool measure = dstLen == 0;
  size_t out = 0;
  size_t i = 0;
  while (i < n) {
    char16_t units[2];
    int count;
    if (page == Page::Ansi) {
      units[0] = plat::Cp1252ToWide(s[i]);
      count = 1;
      ++i;
    } else {
      int32_t cp;
      // The decoder gets only the bytes left and takes at least one, so it stays inside the source
      // and the loop ends.
      i += DecodeUtf8(s + i, n - i, &cp);
      if (cp < 0) {
        if (flags & MB_ERR_INVALID_CHARS) return FailWith(ERROR_NO_UNICODE_TRANSLATION);
        cp = 0xFFFD;
      }
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top part 0x3D gives D83D and
      // low ten bits 0x200 give DE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
        units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        count = 2;
      } else {
        units[0] = static_cast<char16_t>(cp);
        count = 1;
      }
    }
    if (!measure) {
      // Checked for the whole character, so a surrogate pair is never cut in half.
      if (out + count > static_cast<size_t>(dstLen)) return FailWith(ERROR_INSUFFICIENT_BUFFER);
      for (int k = 0; k < count; ++k) dst[out + k] = units[k];
    }
    out += count;
    // The count has to fit the int result.
    if (out > 0x7FFFFFFF) return FailWith(ERROR_INVALID_PARAMETER);
  }
  return static_cast<int>(out);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault) {
  Page page = Classify(codePage);
  if (page == Page::Bad || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst))
    return FailWith(ERROR_INVALID_PARAMETER);
  if (page == Page::Utf8) {
    if (flags & ~WC_ERR_INVALID_CHARS) return FailWith(ERROR_INVALID_FLAGS);
    // In UTF-8 every character can be encoded, so a default character has no role and asking for
    // one is an error.
    if (defaultChar || usedDefault) return FailWith(ERROR_INVALID_PARAMETER);
  } else if (flags & ~(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR | WC_NO_BEST_FIT_CHARS)) {
    return FailWith(ERROR_INVALID_FLAGS);
  }
  size_t n;
  if (srcLen == -1) {
    n = 0;
    while (src[n]) ++n;
    ++n;
  } else {
    n = static_cast<size_t>(srcLen);
  }
  // Only the first byte of defaultChar is used.
  const char fallback = defaultChar ? defaultChar[0] : '?';
  bool defaulted = false;
  const bool measure = dstLen == 0;
  size_t out = 0;
  size_t i = 0;
  while (i < n) {
    char bytes[4];
    int count;
    // NextUtf16 moves i on; nothing else in the loop does.
    const char32_t cp = plat::NextUtf16(src, n, &i);
    // A value still in the surrogate range is half of a pair whose partner is missing.
    const bool lone = cp >= 0xD800 && cp < 0xE000;
    if (page == Page::Ansi) {
      BYTE b;
      // The range test must come before the cast: U+10041 would narrow to 0x0041 and come out as
      // 'A'.
      if (cp < 0x10000 && !lone && plat::WideToCp1252(static_cast<WCHAR>(cp), &b)) {
        bytes[0] = static_cast<char>(b);
      } else {
        bytes[0] = fallback;
        defaulted = true;
      }
      count = 1;
    } else {
      if (lone && (flags & WC_ERR_INVALID_CHARS)) return FailWith(ERROR_NO_UNICODE_TRANSLATION);
      count = plat::EncodeUtf8(cp, bytes);  // a lone surrogate becomes U+FFFD
    }
    if (!measure) {
      if (out + count > static_cast<size_t>(dstLen)) {
        // Reported for a short buffer too, covering the characters up to and including the one
        // that did not fit.
        if (usedDefault) *usedDefault = defaulted ? TRUE : FALSE;
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(dst + out, bytes, count);
    }
    out += count;
    if (out > 0x7FFFFFFF) return FailWith(ERROR_INVALID_PARAMETER);
  }
  if (usedDefault) *usedDefault = defaulted ? TRUE : FALSE;
  return static_cast<int>(out);
}

BOOL IsTextUnicode(const void* buffer, int size, int* result) {
  // *result is read as the set of tests to run and later overwritten with those that matched. Null
  // or zero runs them all.
  int tests = (result && *result) ? *result : 0xFFFF;
  int found = 0;
  BOOL answer = FALSE;
  const auto* b = static_cast<const unsigned char*>(buffer);
  if (!b || size < 2) {
    if (result) *result = 0;
    return FALSE;
  }
  if (b[0] == 0xFF && b[1] == 0xFE && (tests & IS_TEXT_UNICODE_SIGNATURE)) {
    found |= IS_TEXT_UNICODE_SIGNATURE;
    answer = TRUE;
  }
  // Only reported: a byte-swapped mark does not make the answer TRUE.
  if (b[0] == 0xFE && b[1] == 0xFF && (tests & IS_TEXT_UNICODE_REVERSE_SIGNATURE))
    found |= IS_TEXT_UNICODE_REVERSE_SIGNATURE;
  if (size & 1) {
    if (tests & IS_TEXT_UNICODE_ODD_LENGTH) found |= IS_TEXT_UNICODE_ODD_LENGTH;
  } else if (tests & IS_TEXT_UNICODE_STATISTICS) {
    int pairs = size / 2, zeroHigh = 0, zeroLow = 0;
    for (int i = 0; i < size; i += 2) {
      if (b[i] == 0) ++zeroLow;
      if (b[i + 1] == 0) ++zeroHigh;
    }
    // Mostly Latin UTF-16LE text has zero high bytes and few zero low bytes. 48 00 69 00 gives
    // pairs 2, zeroHigh 2, zeroLow 0 and passes; a buffer of zeros fails the second test.
    if (zeroHigh * 2 >= pairs && zeroLow * 10 <= pairs) {
      found |= IS_TEXT_UNICODE_STATISTICS;
      answer = TRUE;
    }
  }
  if (result) *result = found;
  return answer;
}
