// The document's style tree: litehtml elements that mirror the DOM's
// elements, the sheets that apply to them (the engine's user-agent sheet,
// the site's host sheet, <style>, <link rel=stylesheet> and @import) and
// litehtml's cascade over them. The tree is made lazily from the DOM and
// made again after a change; during parsing, elements appended at the end
// of the document join the existing tree without a full pass.
#pragma once
#include "platform/browser/dom.h"

#include <memory>
#include <string>

namespace litehtml {
class css;
}  // namespace litehtml

namespace plat::browser {

class StyleTree;

// Nesting kept in the style tree: deeper elements hang from their ancestor
// at this depth.
inline constexpr int kMaxStyleDepth = 256;
// @import rules followed inside one another.
inline constexpr int kMaxImportDepth = 8;
// Linked and imported sheets loaded for one page.
inline constexpr int kMaxLinkedSheets = 256;

// The cascaded value of a property on an element: the declared value (for
// inherited properties, the nearest ancestor's), else the initial value of
// a known property; false when neither exists. Names may be camelCase or
// dashed; unknown names match ignoring case and are not inherited.
bool CascadedValue(DocState& doc, Node* element, const std::u16string& name, std::u16string* value);
// Whether any sheet of the page declares "behavior" (elements without it in
// their inline style then need no cascade to find their behaviours).
bool SheetsNameBehaviors(DocState& doc);
// Whether any sheet of the page has a ":hover" selector (a change of the
// element under the mouse then restyles the page).
bool SheetsUseHover(DocState& doc);
// The element's `currentStyle` object (AddRef'd).
DispObj* MakeCurrentStyle(Node* element);
// The element's `style` object over its inline declarations (AddRef'd).
DispObj* MakeInlineStyle(Node* element);
// The site's host sheet, lowest of the author sheets.
void SetHostStyleSheet(DocState& doc, const std::u16string& css);

// The page's author sheets (host sheet, <style>, linked and imported) as
// litehtml parsed them, for the layout's cascade; null when none parsed.
const litehtml::css* AuthorSheets(DocState& doc);

// Exposed for tests, fuzzing and benchmarks.
// The engine's user-agent sheet.
const char* UserAgentStyleSheet();
// Selectors of host-namespace tags ("QOR\:BUTTON", "qor|button") in the
// form the style tree gives such tags.
std::string RewriteNamespacedSelectors(const std::string& css);
// The pixels of the named border widths as browsers draw them, in the
// order thin, medium, thick.
inline constexpr int kNamedBorderWidths[3] = {1, 3, 5};
// Declarations with the named widths (thin, medium, thick) in the values of
// the border properties written as those lengths.
std::string NamedBorderWidthsAsLengths(const std::string& css);
// The style tree's name of an element tag ("qor:button" -> "qor__button").
std::string StyleTagName(const std::u16string& tag);
// An attribute's text as litehtml reads it: a table cell's span read by
// HTML's rules and within its bounds (colspan 1-1000, rowspan 0-65534), so
// that a page cannot make a grid of millions of cells or a negative span;
// other attributes as they are.
std::string SpanAttributeText(const std::string& name, const std::string& value);
// The property name litehtml keeps for a script name ("fontSize" ->
// "font-size", "RoundRectLineColor" -> "roundrectlinecolor").
std::string StylePropertyName(const std::u16string& name);

}  // namespace plat::browser
