// The text markup language: tokens of a marked-up text, tag attributes,
// word lists, the symbol names and the shadow offsets of the renderer.
//
// A tag is the text between "[" and "]" (or "<" and ">"); a backslash takes
// the next character literally. Texts come from pages, so every tag and
// attribute text is bounded and no text is ever used as a format.
#pragma once
#include <plat/types.h>

#include <cstddef>

struct LLList;

// Token values of the list items (type word kMarkupTokenType).
constexpr LONG kMarkupText = 1, kMarkupTag = 2;
constexpr DWORD kMarkupTokenType = 0x10000000u;
// Longest tag text kept (characters; longer tags are cut) and most tokens in
// one list (the rest of the text is dropped).
constexpr size_t kMarkupMaxTag = 4096;
constexpr LONG kMarkupMaxTokens = 1 << 16;

// A new locked token list of the text (carriage returns, line feeds and tabs
// removed; an unfinished tag at the end dropped); null for a null text. The
// caller deletes it with LLListDelete.
LLList* MarkupTokenize(const WCHAR* text, WCHAR open, WCHAR close);
// Appends one tag token (blanks, one quote on each side and the brackets
// taken off) or the words and single blanks of a text (backslashes dropped,
// the character after each kept).
void MarkupAddTextRun(const WCHAR* text, size_t length, LLList* list, BOOL isTag);
// The token at position i: its text and kind (kMarkupText or kMarkupTag);
// null past the end.
const WCHAR* MarkupToken(LLList* list, LONG i, LONG* kind);

// Reads attribute name of a tag with one of the formats "=%s" (a word, or a
// double-quoted value with its quotes, into output of capacity characters),
// "=%g" (double) or "=%d" (int). 1 when found and read.
LONG MarkupGetAttribute(const WCHAR* name, const WCHAR* tag, const char* format, void* output, size_t capacity);
// 1 when the word stands in the list (blanks, commas or semicolons around
// it); only its first occurrence counts; case is ignored.
LONG MarkupHasWord(const WCHAR* list, const WCHAR* word);

// The character of the symbol font for a symbol name ("check" gives 'a',
// "circle" '=', the old spelling "cicle" 'q'); any other name gives its
// first character, an empty one 0.
WCHAR MarkupSymbolChar(const WCHAR* name);
// The offset of a drop shadow: distance times the sign of the cosine, and
// times the negative sign of the sine (315 degrees: +d, +d).
void MarkupShadowOffset(double angleDegrees, double distance, double* x, double* y);
