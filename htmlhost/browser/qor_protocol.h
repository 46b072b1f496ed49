// The "qor:" protocol: the pluggable protocol that serves the application's
// pages, scripts and style sheets to the browser (prepared on the way), its
// class factory, which the browser host registers as the namespace handler
// of "qor" in the internet session, and the security manager the browser's
// site hands out.
#pragma once
#include <plat/urlmon.h>

#include <string>

// A new protocol class factory (one reference).
IClassFactory* QORNewProtocolFactory();
// A new security manager (one reference).
IInternetSecurityManager* QORNewSecurityManager();

// Prepares what a "qor:" URL serves (see loader_text.h): the bytes in a new
// heap block and its size; false when there is nothing to serve. The sink
// leads to the requesting container (may be null).
bool QORHSPreParseData(BYTE** content, DWORD* size, IInternetProtocolSink* sink, const char* url);

// Where a page gets the container's loader style sheet: the offset right
// behind the '>' of its first "head" tag ('<', blanks or tabs, "head", any
// case; both outside double quotes, a quote behind a backslash not
// counting), or std::string::npos without one.
size_t LoaderStyleSheetInsertPoint(const char* text, size_t size);
// True when the URL lies inside the application: a "qor:" URL (or plain
// local path) under the application path, an in-memory page, or a virtual
// file. Such content gets the local-machine zone and the native interface.
bool QORIsApplicationUrl(const std::u16string& url);
// True for a "qor:" URL whose text behind the scheme is a web address.
bool QORWrapsWebAddress(const std::u16string& url);
