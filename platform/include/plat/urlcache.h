// The URL cache of the internet face: downloads kept as files in one folder
// ($QORHS_INET_DIR, else $XDG_CACHE_HOME/qorhs/inet, else
// ~/.cache/qorhs/inet). An entry's file is named by a digest of its URL plus
// the URL's file extension (letters and digits only), so no URL text ever
// chooses a path; a small ".url" file beside it keeps the URL and the
// response headers. Entries outlive the process.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

struct INTERNET_CACHE_ENTRY_INFOA {
  DWORD dwStructSize;
  LPSTR lpszSourceUrlName;
  LPSTR lpszLocalFileName;
  DWORD CacheEntryType;
  DWORD dwUseCount;
  DWORD dwHitRate;
  DWORD dwSizeLow;
  DWORD dwSizeHigh;
  FILETIME LastModifiedTime;
  FILETIME ExpireTime;
  FILETIME LastAccessTime;
  FILETIME LastSyncTime;
  LPSTR lpHeaderInfo;
  DWORD dwHeaderInfoSize;
  LPSTR lpszFileExtension;
  DWORD dwExemptDelta;
};

#define NORMAL_CACHE_ENTRY 0x00000001u
// An entry standing for the cookies of one domain and path.
#define COOKIE_CACHE_ENTRY 0x00100000u
inline constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008u);

// GETs an http or https URL through the internet face (certificates
// verified, redirects followed) into a new cache file and answers its path
// in Windows form (size characters with the terminator). Only a 200 answer
// is kept. S_OK; E_INVALIDARG for a bad URL or a short buffer;
// INET_E_DOWNLOAD_FAILURE when the transfer or the file failed. caller and
// callback are not used (no progress is reported).
HRESULT URLDownloadToCacheFileA(IUnknown* caller, LPCSTR url, LPSTR fileName, DWORD size, DWORD reserved,
                                void* callback);
// The entry of the URL: the record followed by its texts in the same buffer
// (*size bytes). Absent: FALSE with 2; a short buffer FALSE with 122 and the
// size needed.
BOOL GetUrlCacheEntryInfoA(LPCSTR url, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size);
// The same, and the entry is held (a held entry is not deleted) until as
// many UnlockUrlCacheEntryFile calls.
BOOL RetrieveUrlCacheEntryFileA(LPCSTR url, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size, DWORD reserved);
// Not held: FALSE with 158 (ERROR_NOT_LOCKED).
BOOL UnlockUrlCacheEntryFile(LPCSTR url, DWORD reserved);
// Absent: FALSE with 2; held: FALSE with 32 (ERROR_SHARING_VIOLATION).
BOOL DeleteUrlCacheEntryA(LPCSTR url);

// Enumerates the cache: its downloads, then the cookie jar as cookie
// entries named "Cookie:<user>@<domain><path>" (the path ending in '/'),
// one per domain and path, of type COOKIE_CACHE_ENTRY. pattern is null, ""
// or "*" (everything); others FALSE/null with 87. The first entry into info,
// its texts behind it (*size bytes); the search handle, or null with the
// last error: 122 and *size the bytes needed for a short buffer (the same
// entry is handed out by the next call), 259 (ERROR_NO_MORE_ITEMS) when
// there is none. The names are taken when the search begins; an entry gone
// since is passed over. Deleting a cookie entry drops its cookies from the
// jar.
HANDLE FindFirstUrlCacheEntryA(LPCSTR pattern, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size);
// The next entry, as above; a handle not open: FALSE with 6.
BOOL FindNextUrlCacheEntryA(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, LPDWORD size);
BOOL FindCloseUrlCache(HANDLE find);
