// Putting code and names into a document: running script text in a window,
// inserting SCRIPT elements, writing constants and objects into a script
// namespace, and the declaration and conditional-compilation prefixes of the
// core script taken from the ".def" settings. Every operation runs on the
// thread of the document it touches and answers a failure value, never raising.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <string>

struct LLListHolder;

// Runs the code with the document window's execScript in "JScript". An
// empty code, a document without a window or a failing execScript answer 2;
// success 0. `document` is the page's document object.
LONG QORExecScript(BSTR code, IDispatch* document);

// Flags of QORInjectScript.
constexpr DWORD kInjectInline = 0x1;       // text is the script's code
constexpr DWORD kInjectSource = 0x2;       // text is the address of a script file
constexpr DWORD kInjectErrorHandler = 0x4; // the script is the window's onerror handler

// Creates a SCRIPT element (language, optional window error handler, defer,
// type "text/jscript", then code or src by the flags) and inserts it before
// the anchor in the anchor's parent. 1 when inserted, else 0; an element whose
// properties cannot be set is not inserted.
LONG QORInjectScript(IDispatch* anchor, const WCHAR* text, const WCHAR* language, BOOL defer, DWORD flags);
// Checks that the anchor belongs to an HTML document, then inserts a script
// file with flags 0x2. The source container does not change the insertion.
LONG QORInjectDocumentScript(IDispatch* anchor, const WCHAR* scriptAddress, const WCHAR* language, BOOL defer,
                             HANDLE sourceContainer);

// Defines a property of a script namespace (the window object or a script's
// global object): ensure the case-sensitive name, then a property put.
LONG QORGlobalAddInt(IDispatchEx* ns, const WCHAR* name, LONG value);          // VT_UI4
LONG QORGlobalAddString(IDispatchEx* ns, const WCHAR* name, const char* text);  // BSTR of the ANSI text
// The object (its own reference goes to the namespace) or VT_NULL for none.
// Answers the object, or the namespace for a null object; null on failure.
void* QORGlobalAddObject(IDispatchEx* ns, IDispatch* object, const WCHAR* name);

// The core script's prefixes from the "compiler" section of the ".def"
// list: "var name=value;" pieces for keys "directives.var.<name>", and
// "@set name=value" pieces joined by ';' for keys "directives.cc.<name>".
// Names are cut at 512 characters and have "!%name%" variables expanded.
// 1 with the text (empty when the section is missing), 0 without a list.
LONG QORCompileVarDirectives(LLListHolder* defs, std::string* text);
LONG QORCompileCCDirectives(LLListHolder* defs, std::string* text);
