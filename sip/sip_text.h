// Small bounded text helpers of the SIP layer: every fixed-capacity field is
// filled through SIPCopy, and header parameters are taken out of a value text
// with SIPTakeParam.
#pragma once
#include <cstddef>
#include <cstring>
#include <string>

// Copies at most N-1 bytes of src (length len, or up to its NUL) into dst and
// terminates it. A null src gives an empty text.
void SIPCopyBounded(char* dst, size_t capacity, const char* src, size_t len);
template <size_t N>
inline void SIPCopy(char (&dst)[N], const char* src) {
  SIPCopyBounded(dst, N, src, src ? strlen(src) : 0);
}
template <size_t N>
inline void SIPCopy(char (&dst)[N], const std::string& src) {
  SIPCopyBounded(dst, N, src.data(), src.size());
}

bool SIPEqualsNoCase(const char* a, const char* b);
bool SIPStartsNoCase(const char* text, const char* prefix);
inline char SIPLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline bool SIPIsBlank(char c) { return c == ' ' || c == '\t'; }

// Trims blanks and tabs at both ends.
void SIPTrim(std::string& s);
// Removes one pair of surrounding double or single quotes (after trimming).
void SIPTrimQuotes(std::string& s);
// Removes every blank and tab outside double quotes.
void SIPStripBlanksOutsideQuotes(std::string& s);
// Position of the first character of set outside double quotes (a backslash
// escapes the next character inside quotes), or npos.
size_t SIPFindOutsideQuotes(const std::string& s, const char* set, size_t from = 0);

// Finds the parameter name as a whole word (at the start of the text or after
// the terminator, blanks allowed; followed by the end, a blank, '=' or the
// terminator), case-insensitively and outside double quotes. Blanks, tabs and
// '=' after the name are passed; the value runs to the next terminator outside
// double quotes. Name, value and that terminator are removed from the text.
// Returns true when the name was found (also with an empty value).
bool SIPTakeParam(std::string& text, const char* name, std::string* value, char terminator = ';');
// Cleans the remainder of a parameter text: blanks outside quotes removed,
// empty ';' pieces dropped, no leading or trailing ';'.
void SIPTidyParams(std::string& s);

// Decimal value of a text as atoi reads it (leading blanks, sign, digits),
// saturated to the 32-bit range.
int SIPToInt(const std::string& s);
