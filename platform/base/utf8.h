// UTF-8 encoding for the platform layer: one code point, or UTF-16 text.
// Surrogates (U+D800 to U+DFFF) and values above U+10FFFF are not characters
// and are written as U+FFFD, so the output is always well-formed UTF-8.
#pragma once
#include <cstddef>
#include <string>

namespace plat {

// Writes the UTF-8 bytes of c to out (room for 4) and returns how many (1 to 4).
int EncodeUtf8(char32_t c, char* out);

// Appends the UTF-8 bytes of c to *out.
void AppendUtf8(std::string* out, char32_t c);

// The code point at text[*i] (count units in all), advancing *i past it: a
// high surrogate followed by a low one joins into one code point; any other
// surrogate comes back as itself, for the caller to judge.
char32_t NextUtf16(const char16_t* text, size_t count, size_t* i);

// UTF-16 to UTF-8: pairs join, lone surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, size_t count);

}  // namespace plat
