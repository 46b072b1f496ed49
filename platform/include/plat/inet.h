// Internet client (WinINet face) over libcurl, and the client-certificate
// store over OpenSSL PKCS#12.
//
// Handles are 32-bit ids; closing a handle closes its children. A session
// opened with INTERNET_FLAG_ASYNC makes send, end, write and read calls
// answer FALSE with ERROR_IO_PENDING and complete on the one transfer thread
// of the process with INTERNET_STATUS_REQUEST_COMPLETE; the status callback
// runs on that thread, never inside the caller's call. A read that finds
// data already received completes at once (TRUE). Sessions without the flag
// block the caller.
//
// Differs from Windows: certificates are always verified (the system store
// plus $QORHS_CA_FILE); options that ask to ignore certificate errors are
// refused with ERROR_INTERNET_OPTION_NOT_SETTABLE. No proxy is taken from the
// environment; INTERNET_OPEN_TYPE_PROXY uses the proxy named at open. Server
// and proxy credentials set as options are offered to whatever scheme the peer
// asks for (Basic, Digest). Send and receive time-outs are low-speed limits in
// whole seconds; libcurl measures them in real time, not on the platform clock.
// Redirects are followed unless INTERNET_FLAG_NO_AUTO_REDIRECT is given.
// While $QORHS_NET_LOOPBACK_ONLY=1 a connection outside 127.0.0.0/8 and ::1
// fails with ERROR_INTERNET_CANNOT_CONNECT.
#pragma once
#include <plat/types.h>

struct HINTERNET__;
using HINTERNET = HINTERNET__*;
using INTERNET_PORT = WORD;

using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                          DWORD infoLength);
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1)))

struct INTERNET_ASYNC_RESULT {
  DWORD_PTR dwResult;
  DWORD dwError;
};

struct INTERNET_BUFFERSA {
  DWORD dwStructSize;
  INTERNET_BUFFERSA* Next;
  LPCSTR lpcszHeader;
  DWORD dwHeadersLength;
  DWORD dwHeadersTotal;
  LPVOID lpvBuffer;
  DWORD dwBufferLength;
  DWORD dwBufferTotal;
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
};

// ---- numbers ----
enum : DWORD {
  INTERNET_OPEN_TYPE_PRECONFIG = 0,
  INTERNET_OPEN_TYPE_DIRECT = 1,
  INTERNET_OPEN_TYPE_PROXY = 3,
  INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY = 4,
};
inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

enum : DWORD {
  INTERNET_FLAG_ASYNC = 0x10000000,
  INTERNET_FLAG_RELOAD = 0x80000000,
  INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000,
  INTERNET_FLAG_SECURE = 0x00800000,
  INTERNET_FLAG_KEEP_CONNECTION = 0x00400000,
  INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000,
  INTERNET_FLAG_NO_COOKIES = 0x00080000,
  INTERNET_FLAG_NO_AUTH = 0x00040000,
  INTERNET_FLAG_NO_UI = 0x00000200,
  INTERNET_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000,
  INTERNET_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000,
};

enum : DWORD {
  INTERNET_STATUS_HANDLE_CREATED = 60,
  INTERNET_STATUS_HANDLE_CLOSING = 70,
  INTERNET_STATUS_REQUEST_COMPLETE = 100,
};

enum : DWORD {
  HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000,
  HTTP_ADDREQ_FLAG_ADD = 0x20000000,
  HTTP_ADDREQ_FLAG_REPLACE = 0x80000000,
};

enum : DWORD {
  HTTP_QUERY_CONTENT_TYPE = 1,
  HTTP_QUERY_CONTENT_LENGTH = 5,
  HTTP_QUERY_DATE = 9,
  HTTP_QUERY_LAST_MODIFIED = 11,
  HTTP_QUERY_VERSION = 18,
  HTTP_QUERY_STATUS_CODE = 19,
  HTTP_QUERY_STATUS_TEXT = 20,
  HTTP_QUERY_RAW_HEADERS = 21,
  HTTP_QUERY_RAW_HEADERS_CRLF = 22,
  HTTP_QUERY_CONNECTION = 23,
  HTTP_QUERY_CONTENT_ENCODING = 29,
  HTTP_QUERY_LOCATION = 33,
  HTTP_QUERY_SERVER = 37,
  HTTP_QUERY_USER_AGENT = 39,
  HTTP_QUERY_WWW_AUTHENTICATE = 40,
  HTTP_QUERY_PROXY_AUTHENTICATE = 41,
  HTTP_QUERY_SET_COOKIE = 43,
  HTTP_QUERY_CUSTOM = 65535,
  HTTP_QUERY_FLAG_NUMBER = 0x20000000,
  HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000,
  HTTP_QUERY_MODIFIER_FLAGS_MASK = 0xF0000000,
};

enum : DWORD {
  INTERNET_OPTION_CONNECT_TIMEOUT = 2,
  INTERNET_OPTION_SEND_TIMEOUT = 5,
  INTERNET_OPTION_RECEIVE_TIMEOUT = 6,
  INTERNET_OPTION_USERNAME = 28,
  INTERNET_OPTION_PASSWORD = 29,
  INTERNET_OPTION_SECURITY_FLAGS = 31,
  INTERNET_OPTION_END_BROWSER_SESSION = 42,
  INTERNET_OPTION_PROXY_USERNAME = 43,
  INTERNET_OPTION_PROXY_PASSWORD = 44,
  INTERNET_OPTION_IGNORE_OFFLINE = 77,
  INTERNET_OPTION_CLIENT_CERT_CONTEXT = 84,
};

enum : DWORD {
  SECURITY_FLAG_IGNORE_REVOCATION = 0x0080,
  SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x0100,
  SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x0200,
  SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000,
  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000,
};

enum : DWORD {
  ERROR_INTERNET_TIMEOUT = 12002,
  ERROR_INTERNET_INTERNAL_ERROR = 12004,
  ERROR_INTERNET_INVALID_URL = 12005,
  ERROR_INTERNET_NAME_NOT_RESOLVED = 12007,
  ERROR_INTERNET_INVALID_OPTION = 12009,
  ERROR_INTERNET_OPTION_NOT_SETTABLE = 12011,
  ERROR_INTERNET_OPERATION_CANCELLED = 12017,
  ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018,
  ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019,
  ERROR_INTERNET_CANNOT_CONNECT = 12029,
  ERROR_INTERNET_CONNECTION_ABORTED = 12030,
  ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044,
  ERROR_INTERNET_INVALID_CA = 12045,
  ERROR_HTTP_HEADER_NOT_FOUND = 12150,
  ERROR_HTTP_INVALID_QUERY_REQUEST = 12154,
  ERROR_HTTP_REDIRECT_FAILED = 12156,
  ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157,
};

// ---- session, connection, request ----
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags);
INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback);
// Does not connect; the connection is made by the first send.
HINTERNET InternetConnectA(HINTERNET session, LPCSTR server, INTERNET_PORT port, LPCSTR user, LPCSTR password,
                           DWORD service, DWORD flags, DWORD_PTR context);
// acceptTypes is not sent (the request carries no Accept list of its own).
HINTERNET HttpOpenRequestA(HINTERNET connection, LPCSTR verb, LPCSTR object, LPCSTR version, LPCSTR referer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD length, DWORD modifiers);
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength);
// Starts a streamed upload of buffersIn->dwBufferTotal bytes, written with
// InternetWriteFile and ended with HttpEndRequestA.
BOOL HttpSendRequestExA(HINTERNET request, INTERNET_BUFFERSA* buffersIn, INTERNET_BUFFERSA* buffersOut,
                        DWORD flags, DWORD_PTR context);
BOOL InternetWriteFile(HINTERNET request, LPCVOID buffer, DWORD length, DWORD* written);
BOOL HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA* buffersOut, DWORD flags, DWORD_PTR context);
// A pending read writes *read when it completes.
BOOL InternetReadFile(HINTERNET request, LPVOID buffer, DWORD length, DWORD* read);
BOOL InternetReadFileExA(HINTERNET request, INTERNET_BUFFERSA* buffers, DWORD flags, DWORD_PTR context);
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, DWORD* bufferLength, DWORD* index);
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, LPVOID buffer, DWORD* length);
BOOL InternetCloseHandle(HINTERNET handle);

// ---- client certificates (PKCS#12) ----
struct HCERTSTORE__;
using HCERTSTORE = HCERTSTORE__*;
struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
// pbCertEncoded is the certificate's DER form; the private key stays inside
// the store's PKCS#12 data.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  void* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;
// Opens PKCS#12 data with its password; null with ERROR_INVALID_PASSWORD (86)
// or CRYPT_E_BAD_ENCODE style failures reported as ERROR_INVALID_DATA (13).
HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags);
// The certificate that belongs to the store's key first, then the others.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
