// The cookie jar of the internet face: one jar per process, shared by every
// request (unless opened with INTERNET_FLAG_NO_COOKIES) and by these calls.
// libcurl's cookie engine keeps it (domain and path matching, expiry,
// Secure and HttpOnly as RFC 6265 has them). Persistent cookies are kept in
// "cookies.txt" (Netscape cookie-file lines, owner-only) in the folder of the
// URL cache (plat/urlcache.h); session cookies live in memory until
// INTERNET_OPTION_END_BROWSER_SESSION drops them. As libcurl does, requests
// to the loopback host count as a secure context: Secure cookies go with
// them over http too.
#pragma once
#include <plat/types.h>

#define INTERNET_COOKIE_HTTPONLY 0x00002000u
#define COOKIE_STATE_ACCEPT 1u
#ifndef ERROR_INVALID_OPERATION
#define ERROR_INVALID_OPERATION 4317u
#endif

// "name=value; ..." of the cookies an http or https request to url would
// send (only the one named name, when given). HttpOnly cookies only with
// INTERNET_COOKIE_HTTPONLY. None: FALSE with 259; a short buffer (or none):
// FALSE with 122 and *size the bytes needed with the terminator; a bad URL
// FALSE with 87.
BOOL InternetGetCookieExA(LPCSTR url, LPCSTR name, LPSTR data, LPDWORD size, DWORD flags, LPVOID reserved);
// Sets a cookie for url: data is "value" followed by optional attributes
// ("; expires=<date>", "; max-age=<seconds>", "; domain=<name>",
// "; path=<path>", "; secure", "; httponly"); without name, data starts with
// "name=value". A domain the URL's host does not belong to is refused; an
// HttpOnly cookie needs INTERNET_COOKIE_HTTPONLY (else 4317). COOKIE_STATE_ACCEPT,
// or 0 with the last error (87 for a bad URL or cookie text).
DWORD InternetSetCookieExA(LPCSTR url, LPCSTR name, LPCSTR data, DWORD flags, DWORD_PTR reserved);
