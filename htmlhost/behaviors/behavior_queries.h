// Small questions the behaviour code asks of elements and documents (texts,
// viewport geometry, elements by name) and the text and colour helpers it
// shares. Every query answers its empty or zero result when the element
// lacks what it asks for.
#pragma once
#include "ui/container_record.h"

#include <plat/gdi.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>

class CQORElementBehavior;

std::string GetElementIdString(IDispatch* element);
std::string GetElementTagName(IDispatch* element);
std::string GetElementClassName(IDispatch* element);
std::string GetElementUniqueID(IDispatch* element);
// The href of the element's document location.
std::string GetElementDocumentUrl(IDispatch* element);

// The element's client size and its position in the viewport (offset sums
// less the scroll offsets along the offset-parent chain).
struct ElementGeometry {
  LONG clientWidth = 0;
  LONG clientHeight = 0;
  LONG scrollX = 0;
  LONG scrollY = 0;
  LONG x = 0;
  LONG y = 0;
};
ElementGeometry GetElementGeometry(IDispatch* element);
// The viewport rectangle of the element; a forced width or height of 0 or
// more replaces the client one.
RECT GetElementRect(IDispatch* element, LONG forcedWidth = -1, LONG forcedHeight = -1);

// The first element of that name (or id) in the document's or the element's
// all collection, with a reference; null when none.
IDispatch* FindElementByNameInDocument(IDispatch* document, const char16_t* name);
IDispatch* FindElementByNameInElement(IDispatch* element, const char16_t* name);

// The browser container of the script object that the element's attribute
// (case-sensitive name) holds; an empty handle when the attribute is absent
// or holds no script object of a container.
SharedHandle<QORBASECONTAINER> GetContainerOfObjectArgs(IDispatch* element, const char16_t* attribute);

// Empties a list behaviour's list window and readies it: label and info
// tips, full-row select and header drag and drop, its child windows
// subclassed into the container router.
void ListViewResetItems(HWND list);

// "#RRGGBB", "#AARRGGBB" or "transparent" as 0xAABBGGRR (red in the low byte).
DWORD ParseColorWToColorRef(const WCHAR* text);
// Non-empty and containing '*' or '?'.
bool HasWildcards(const WCHAR* text);
// The first character of the set equal to c (ASCII letters without case
// unless exact); null when none.
const WCHAR* FindCharNoCaseW(WCHAR c, bool exact, const WCHAR* set);
// Blanks and tabs removed at both ends.
void TrimBlanksW(std::u16string* text);
// Trimmed, then one leading and one trailing double or single quote removed.
void StripQuotesW(std::u16string* text);
// Every c replaced, or removed when the replacement is 0.
void ReplaceCharW(WCHAR c, WCHAR replacement, std::u16string* text);
// A blank unless the text is empty or ends with one, then the word.
void AppendWordA(std::string* text, const char* word);
