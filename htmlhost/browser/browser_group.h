// The browser group of the QORHS object (window.external): refresh, navigate,
// back, forward and stop on a container's browser, its travel history, the
// cookies and URL cache of the internet face and the end of the browser
// session. Also the expiry of every cookie a URL sees.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <functional>
#include <string>

class QORUrlCacheWalk;

// DISPIDs of the group.
constexpr DISPID DISPID_QORHS_WBREFRESH = 15005;
constexpr DISPID DISPID_QORHS_WBNAVIGATEBACK = 15400;
constexpr DISPID DISPID_QORHS_WBNAVIGATEFORWARD = 15401;
constexpr DISPID DISPID_QORHS_WBNAVIGATESTOP = 15402;
constexpr DISPID DISPID_QORHS_WBNAVIGATETOURL = 15403;
constexpr DISPID DISPID_QORHS_WBGETHISTORYLIST = 15404;
constexpr DISPID DISPID_QORHS_WBADDTOHISTORYLIST = 15405;
constexpr DISPID DISPID_QORHS_WBREMOVEFROMHISTORYLIST = 15406;
constexpr DISPID DISPID_QORHS_WBGETCOUNTFROMHISTORYLIST = 15407;
constexpr DISPID DISPID_QORHS_WBGETCOOKIE = 1036;
constexpr DISPID DISPID_QORHS_WBSETCOOKIE = 1037;
constexpr DISPID DISPID_QORHS_WBDELETECOOKIE = 1038;
constexpr DISPID DISPID_QORHS_WBEXPIRECOOKIE = 1039;
constexpr DISPID DISPID_QORHS_WBCLEARCACHE = 1040;
constexpr DISPID DISPID_QORHS_WBENDSESSIONS = 1041;

// The group's callback (the invoke-callback form of QORHSSetGroupCallback).
HRESULT QORWBInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* error, IServiceProvider* caller);
// The work of the three cache members, by DISPID, over `cache` (the
// internet face's when null): each touches only its own kind of entry.
// QORWBDeleteCookie deletes the cookie entries whose name matches the
// pattern, QORWBExpireCookie expires the cookies of those entries and keeps
// the entries, QORWBClearCache deletes the entries that are not cookies and
// whose URL matches (comma-separated wildcards, "-" excludes, empty matches
// all). 0 when every deletion succeeded, 2 when one failed.
LONG QORWBClearCacheEntries(DISPID id, const char* pattern, QORUrlCacheWalk* cache = nullptr);
// Installs the group's callback.
void QORHSInstallBrowserGroup();

// The expiry texts for the cookies of a cookie text ("a=1; b=2"): one
// "name=0; expires=...; path=/; domain=.host; httponly" per cookie, in text
// order, handed to `write`. A name is every character up to the next '='
// with blanks dropped (at most 2,048 kept); the walk goes on after the next
// ';'. Nameless pieces are skipped.
void ExpireCookieWalk(const char* text, const char* host, const std::function<void(const std::string&)>& write);
// Expires every cookie (HttpOnly ones too) that requests to the URL would
// carry: each is written with the walk's text for the URL's host as domain,
// and once more without the domain for a cookie the host set for itself. 1 when the URL's cookies could be
// read (also when there are none), else 0.
BOOL ExpireDomainCookies(const char* url);
