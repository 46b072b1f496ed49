// Preparation of the text that the "qor:" protocol serves: the run-time
// marker that says whether a text asks for the system font, the byte-order
// mark in front of it, and the filling in of the font placeholders when the
// text is served.
#pragma once
#include <plat/types.h>

// Closing tag of the run-time marker; it always starts 51 bytes before the
// end of a marked text.
inline constexpr char kRuntimeInfoClose[] = "</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>";
inline constexpr char kSystemFontNamePlaceholder[] = "%qorsystemfontname%";
inline constexpr char kSystemFontSizePlaceholder[] = "%qorsystemfontsize%";

// Names whose extension (after the last '.', any case) is js, qor, htm,
// html, htc, css or json.
BOOL IsTextContentFile(const char* name);
// Names with the extension hdc.
BOOL IsSkiffDefinitionFile(const char* name);

// The pre-processor's last step for text content: appends the run-time
// marker when the text holds a font placeholder (in the comment form of the
// name's extension), then, unless the flags hold 8, puts the byte-order mark
// in front (EncodeLoaderText with the source encoding and bit 31). *text is a
// process-heap block of *length bytes; it may be reallocated. Always 1.
LONG PrepareLoaderText(const char* name, char** text, DWORD* length, DWORD encoding, DWORD flags);
// UTF-16 sources (encoding bit 4) become UTF-16LE behind FF FE; others get
// EF BB BF in front.
void EncodeLoaderText(char** text, DWORD* length, DWORD encoding);

// The default UI font of the container.
const char* GetDefaultFontName();
int GetDefaultFontSize();

// Served text: when a text content file ends with the run-time marker, its
// placeholders that the marker names are replaced by the default font's name
// and size (the block may be reallocated; the marker stays).
void FillSystemFontPlaceholders(const char* name, char** content, DWORD* size);
