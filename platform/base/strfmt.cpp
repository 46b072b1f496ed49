// Number, byte-size, GUID and UTF-16 formatting.
#include <plat/strfmt.h>
#include <plat/codepage.h>
#include <plat/errors.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Returns 0, the failure value of GetNumberFormatA, so an error path there is a single return
// statement.
int Fail(DWORD err) {
  SetLastError(err);
  return 0;
}

// Builds the result backwards, because groups are counted from the units digit, and reverses it
// once at the end. 1234567 with grouping 3 becomes 1,234,567. Grouping 32 takes three digits first
// and then repeats two, so 12345678 becomes 1,23,45,678. The caller passes digits with no sign and
// no leading zeros.
void AppendGroups(std::string& out, const std::string& digits, UINT grouping, const char* sep) {
  // Group sizes from the decimal digits of the grouping value; the last repeats.
  std::string sizes = std::to_string(grouping);
  if (grouping == 0 || !sep) {
    out += digits;
    return;
  }
  // Walk from the right, collecting group boundaries.
  std::string rev;
  size_t pos = digits.size();
  size_t gi = 0;
  size_t g = static_cast<size_t>(sizes[0] - '0');
  std::string sepRev(sep);
  // The separator goes in reversed, so that the final reversal puts a separator of several
  // characters the right way round again.
  std::string sepr(sepRev.rbegin(), sepRev.rend());
  size_t inGroup = 0;
  while (pos > 0) {
    // Checked before a digit is added, so a separator appears only when another digit follows: 123
    // with grouping 3 gets none.
    if (g != 0 && inGroup == g) {
      rev += sepr;
      inGroup = 0;
      // On the last size gi stays where it is, which makes that size repeat for the rest of the
      // number.
      if (gi + 1 < sizes.size()) {
        ++gi;
        size_t next = static_cast<size_t>(sizes[gi] - '0');
        if (next == 0) g = 0;  // a trailing 0 means: no further grouping
        else g = next;
      }
    }
    rev += digits[--pos];
    ++inGroup;
  }
  out.append(rev.rbegin(), rev.rend());
}

}  // namespace

// Works on decimal text, not on a floating-point value, so a long number loses no digits. The text
// is split at the point, rounded, grouped and then given its sign. The result is the length
// including the terminator, or 0 with the last error set.
int GetNumberFormatA(LCID locale, DWORD flags, LPCSTR value, const NUMBERFMTA* format, LPSTR out, int outSize) {
  (void)locale;
  if (!value || flags != 0 || outSize < 0 || (outSize > 0 && !out)) return Fail(ERROR_INVALID_PARAMETER);
  // Used when the caller gives no format: two decimals, a leading zero, groups of three and a
  // minus sign in front, so -1234.5 becomes -1,234.50.
  NUMBERFMTA def{2, 1, 3, const_cast<LPSTR>("."), const_cast<LPSTR>(","), 1};
  const NUMBERFMTA& f = format ? *format : def;
  if (!f.lpDecimalSep || !f.lpThousandSep || f.NumDigits > 9 || f.NegativeOrder > 4)
    return Fail(ERROR_INVALID_PARAMETER);
  const char* p = value;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  std::string intPart, fracPart;
  while (*p >= '0' && *p <= '9') intPart += *p++;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') fracPart += *p++;
  }
  // Anything left after the digits is refused, such as a space, a plus sign or a second point. One
  // side of the point may be empty, so .5 and 5. are both accepted, but a lone point is not.
  if (*p != '\0' || (intPart.empty() && fracPart.empty())) return Fail(ERROR_INVALID_PARAMETER);
  // Round half up to NumDigits.
  bool up = fracPart.size() > f.NumDigits && fracPart[f.NumDigits] >= '5';
  // Cuts surplus decimals and pads missing ones with zeros. The rounding digit has to be looked at
  // before this, since the cut drops it.
  fracPart.resize(f.NumDigits, '0');
  // Both parts are joined so that a carry can run from the decimals into the integer digits.
  std::string all = intPart + fracPart;
  if (up) {
    ptrdiff_t i = static_cast<ptrdiff_t>(all.size()) - 1;
    while (i >= 0 && all[static_cast<size_t>(i)] == '9') all[static_cast<size_t>(i--)] = '0';
    // Every digit was a 9, so the number grows by one digit. With two decimals 999.995 is held as
    // 99999, turns into 00000 and then 100000, and comes out as 1,000.00.
    if (i < 0) all.insert(all.begin(), '1');
    else ++all[static_cast<size_t>(i)];
  }
  // Counted from the right, because a carry may have made the integer part longer.
  size_t intLen = all.size() - f.NumDigits;
  std::string ip = all.substr(0, intLen), fp = all.substr(intLen);
  size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? std::string() : ip.substr(nz);
  bool zero = ip.empty() && fp.find_first_not_of('0') == std::string::npos;
  // Decided after rounding, so -0.001 with two decimals gives 0.00 without a sign.
  if (zero) negative = false;
  std::string body;
  if (ip.empty()) {
    // With no decimals the zero is written even when LeadingZero is off, otherwise the result
    // would be empty.
    if (f.LeadingZero || f.NumDigits == 0) body = "0";
  } else {
    AppendGroups(body, ip, f.Grouping, f.lpThousandSep);
  }
  if (f.NumDigits > 0) {
    body += f.lpDecimalSep;
    body += fp;
  }
  std::string text;
  if (!negative) {
    text = body;
  } else {
    switch (f.NegativeOrder) {
      case 0: text = "(" + body + ")"; break;
      case 1: text = "-" + body; break;
      case 2: text = "- " + body; break;
      case 3: text = body + "-"; break;
      default: text = body + " -"; break;
    }
  }
  int need = static_cast<int>(text.size()) + 1;
  // A size of 0 asks for the needed length, and nothing is written.
  if (outSize == 0) return need;
  if (outSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(out, text.c_str(), text.size() + 1);
  return need;
}

// Shows about three significant digits: 1536 gives 1.50 KB, 12900 gives 12.5 KB and 1048575 gives
// 1023 KB. A text too long for the buffer is cut and still terminated.
LPSTR StrFormatByteSize64A(LONGLONG size, LPSTR buf, UINT bufSize) {
  if (!buf || bufSize == 0) return nullptr;
  char text[64];
  // Negative sizes take this branch too, so the cast to unsigned below sees only positive values.
  if (size < 1024) {
    std::snprintf(text, sizeof text, "%" PRId64 " bytes", static_cast<int64_t>(size));
  } else {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    uint64_t v = static_cast<uint64_t>(size);
    int unit = 0;
    uint64_t div = 1024;
    // Dividing v, instead of multiplying div once more for the comparison, avoids overflow. The
    // stop at unit 5 keeps div at 2 to the 60th or less and the index inside kUnits.
    while (unit < 5 && v / div >= 1024) {
      div *= 1024;
      ++unit;
    }
    uint64_t whole = v / div;
    // Hundredths, cut rather than rounded, computed without overflow.
    uint64_t rest = v % div;
    uint64_t hundredths = static_cast<uint64_t>((static_cast<long double>(rest) * 100.0L) / div);
    if (whole < 10)
      std::snprintf(text, sizeof text, "%" PRIu64 ".%02" PRIu64 " %s", whole, hundredths, kUnits[unit]);
    else if (whole < 100)
      std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64 " %s", whole, hundredths / 10, kUnits[unit]);
    else
      std::snprintf(text, sizeof text, "%" PRIu64 " %s", whole, kUnits[unit]);
  }
  size_t n = std::strlen(text);
  if (n >= bufSize) n = bufSize - 1;
  std::memcpy(buf, text, n);
  buf[n] = '\0';
  return buf;
}

namespace plat {
// out must hold 37 characters: 32 hex digits, four dashes and the terminator. No braces are added.
void GuidToText(const GUID& g, char* out, bool upperCase) {
  const char* fmt = upperCase ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"
                              : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
  std::snprintf(out, 37, fmt, static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2),
                static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
}
}  // namespace plat

// The text is allocated with malloc and belongs to the caller, who releases it with
// RpcStringFreeA. On failure *text is left untouched.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  if (!uuid || !text) return RPC_S_INVALID_ARG;
  auto* s = static_cast<char*>(std::malloc(37));
  if (!s) return RPC_S_OUT_OF_MEMORY;
  plat::GuidToText(*uuid, s, false);
  *text = reinterpret_cast<RPC_CSTR>(s);
  return RPC_S_OK;
}

// Clears the caller's pointer after freeing, so a repeated call passes null to free, which does
// nothing.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (!text) return RPC_S_INVALID_ARG;
  std::free(*text);
  *text = nullptr;
  return RPC_S_OK;
}

namespace plat {
namespace {

// The length prefix of a conversion. For integers it decides how many bytes va_arg takes, and for
// characters and strings whether the text is narrow or wide.
enum class Len { None, Short, Long, LongLong, Ptr, Wide };

void AppendAscii(std::u16string& out, const char* s) {
  while (*s) out += static_cast<char16_t>(static_cast<unsigned char>(*s++));
}

// Pads with spaces up to width, counted in UTF-16 units. A longer body is never cut.
void AppendPadded(std::u16string& out, const std::u16string& body, int width, bool left) {
  int pad = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
  if (!left) out.append(static_cast<size_t>(pad), u' ');
  out += body;
  if (left) out.append(static_cast<size_t>(pad), u' ');
}

}  // namespace

// Parses each conversion itself, because wide strings and prefixes such as I64 need their own
// handling. Numbers are passed to snprintf with a rebuilt narrow format, while characters and
// strings are padded here. A null format gives an empty string.
std::u16string VFormatW(const WCHAR* format, va_list args) {
  std::u16string out;
  if (!format) return out;
  va_list ap;
  // Arguments are taken from a copy, so the caller's list is not advanced and stays the caller's
  // to end.
  va_copy(ap, args);
  const WCHAR* p = format;
  while (*p) {
    if (*p != u'%') {
      out += *p++;
      continue;
    }
    ++p;
    if (*p == u'%') {
      out += u'%';
      ++p;
      continue;
    }
    // Collects flags, width and precision for snprintf but leaves out the length prefix, since
    // integers are widened to 64 bits before printing.
    std::string conv_text = "%";
    bool left = false;
    while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
      if (*p == u'-') left = true;
      conv_text += static_cast<char>(*p++);
    }
    int width = 0;
    if (*p == u'*') {
      width = va_arg(ap, int);
      // A negative width argument means left alignment with the positive width, as in standard
      // printf.
      if (width < 0) {
        left = true;
        conv_text += '-';
        width = -width;
      }
      conv_text += std::to_string(width);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') {
        width = width * 10 + (*p - u'0');
        if (width > 100000) width = 100000;
        conv_text += static_cast<char>(*p++);
      }
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') {
          precision = precision * 10 + (*p - u'0');
          // Capping after each digit keeps the next multiplication by ten within an int.
          if (precision > 100000) precision = 100000;
          ++p;
        }
      }
      // A negative precision from an argument counts as none given, so nothing is added to the
      // format.
      if (precision >= 0) conv_text += "." + std::to_string(precision);
    }
    Len len = Len::None;
    if (*p == u'h') {
      len = Len::Short;
      ++p;
      if (*p == u'h') ++p;
    } else if (*p == u'l') {
      ++p;
      if (*p == u'l') {
        len = Len::LongLong;
        ++p;
      } else {
        len = Len::Long;
      }
    } else if (*p == u'w') {
      len = Len::Wide;
      ++p;
    } else if (*p == u'L') {
      ++p;
    } else if (*p == u'z' || *p == u't' || *p == u'j') {
      len = *p == u'j' ? Len::LongLong : Len::Ptr;
      ++p;
    } else if (*p == u'I') {
      if (p[1] == u'6' && p[2] == u'4') {
        len = Len::LongLong;
        p += 3;
      } else if (p[1] == u'3' && p[2] == u'2') {
        len = Len::Long;
        p += 3;
      } else {
        len = Len::Ptr;
        ++p;
      }
    }
    WCHAR conv = *p;
    // The format ended inside a conversion; the unfinished piece is dropped and the text so far is
    // returned.
    if (!conv) break;
    ++p;
    char buf[512];
    switch (conv) {
      case u'd':
      case u'i': {
        // Long has no case of its own: as on Windows, ld reads a 32-bit value just like d. A short
        // arrives promoted to int and is cut back, so 70000 with hd prints 4464.
        int64_t v = len == Len::LongLong ? va_arg(ap, long long)
                    : len == Len::Ptr    ? static_cast<int64_t>(va_arg(ap, intptr_t))
                    : len == Len::Short  ? static_cast<short>(va_arg(ap, int))
                                         : va_arg(ap, int);
        std::snprintf(buf, sizeof buf, (conv_text + PRId64).c_str(), v);
        AppendAscii(out, buf);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        // Read as unsigned before widening, so a 32-bit -1 prints with x as ffffffff and not as
        // sixteen f digits.
        uint64_t v = len == Len::LongLong ? va_arg(ap, unsigned long long)
                     : len == Len::Ptr    ? static_cast<uint64_t>(va_arg(ap, uintptr_t))
                     : len == Len::Short  ? static_cast<unsigned short>(va_arg(ap, unsigned))
                                          : va_arg(ap, unsigned);
        const char* c = conv == u'u' ? PRIu64 : conv == u'x' ? PRIx64 : conv == u'X' ? PRIX64 : PRIo64;
        std::snprintf(buf, sizeof buf, (conv_text + c).c_str(), v);
        AppendAscii(out, buf);
        break;
      }
      case u'p': {
        void* v = va_arg(ap, void*);
        // Fixed at 16 upper-case digits without a prefix; flags, width and precision have no
        // effect here.
        std::snprintf(buf, sizeof buf, "%016" PRIX64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)));
        AppendAscii(out, buf);
        break;
      }
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A': {
        double v = va_arg(ap, double);
        std::snprintf(buf, sizeof buf, (conv_text + static_cast<char>(conv)).c_str(), v);
        AppendAscii(out, buf);
        break;
      }
      case u'c':
      case u'C': {
        int v = va_arg(ap, int);
        // This is a wide formatter, so c takes a wide character and C a narrow one. The prefix h
        // forces narrow, and l or w makes C wide. Strings below follow the same rule.
        bool narrow = (conv == u'C' && len != Len::Long && len != Len::Wide) || len == Len::Short;
        std::u16string body(1, narrow ? Cp1252ToWide(static_cast<BYTE>(v)) : static_cast<char16_t>(v));
        AppendPadded(out, body, width, left);
        break;
      }
      case u's':
      case u'S': {
        bool narrow = (conv == u'S' && len != Len::Long && len != Len::Wide) || len == Len::Short;
        std::u16string body;
        if (narrow) {
          const char* s = va_arg(ap, const char*);
          // The replacement text obeys the precision like any other string, so a null with .3s
          // gives (nu.
          if (!s) s = "(null)";
          for (int i = 0; s[i] && (precision < 0 || i < precision); ++i)
            body += Cp1252ToWide(static_cast<BYTE>(s[i]));
        } else {
          const WCHAR* s = va_arg(ap, const WCHAR*);
          if (!s) s = u"(null)";
          for (int i = 0; s[i] && (precision < 0 || i < precision); ++i) body += s[i];
        }
        AppendPadded(out, body, width, left);
        break;
      }
      default:
        // %n and unknown conversions end the output.
        va_end(ap);
        return out;
    }
  }
  va_end(ap);
  return out;
}

std::u16string FormatW(const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::u16string s = VFormatW(format, ap);
  va_end(ap);
  return s;
}
}  // namespace plat
