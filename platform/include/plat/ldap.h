// The LDAP client calls (RFC 1823 shape, ANSI face) over OpenLDAP's libldap.
//
// The face lives in namespace wldap because libldap exports the same names.
// Texts cross it as Windows-1252 and travel as UTF-8; values that 1252 cannot
// hold come back as '?'. Result codes are the standard LDAP numbers; the
// library's own client errors take the Windows numbers (LDAP_SERVER_DOWN
// 0x51 ... LDAP_CONNECT_ERROR 0x5b).
//
// Differs from Windows: a host written "ldaps://name" (or port 636) speaks
// LDAP over TLS, and the server's certificate is always checked (against
// $QORHS_CA_FILE when set, else the system bundle); local ldap.conf files are
// not read; a network
// time-out of 10 s and an operation time-out of 30 s bound every call, in
// real time (libldap does not follow the platform clock).
#pragma once
#include <plat/types.h>

namespace wldap {

struct LDAP;
struct LDAPMessage;
struct l_timeval {
  LONG tv_sec;
  LONG tv_usec;
};

inline constexpr int LDAP_OPT_PROTOCOL_VERSION = 0x11;
inline constexpr ULONG LDAP_VERSION3 = 3;
inline constexpr ULONG LDAP_SCOPE_BASE = 0;
inline constexpr ULONG LDAP_SCOPE_ONELEVEL = 1;
inline constexpr ULONG LDAP_SCOPE_SUBTREE = 2;
inline constexpr ULONG LDAP_PORT = 389;
inline constexpr ULONG LDAP_SSL_PORT = 636;

inline constexpr ULONG LDAP_SUCCESS = 0;
inline constexpr ULONG LDAP_INVALID_CREDENTIALS = 49;
inline constexpr ULONG LDAP_SERVER_DOWN = 0x51;
inline constexpr ULONG LDAP_LOCAL_ERROR = 0x52;
inline constexpr ULONG LDAP_TIMEOUT = 0x55;
inline constexpr ULONG LDAP_FILTER_ERROR = 0x57;
inline constexpr ULONG LDAP_PARAM_ERROR = 0x59;
inline constexpr ULONG LDAP_NO_MEMORY = 0x5a;
inline constexpr ULONG LDAP_CONNECT_ERROR = 0x5b;

// Does not connect; null with the last error set when the host is unusable.
LDAP* ldap_init(const char* host, ULONG port);
ULONG ldap_set_option(LDAP* ld, int option, const void* value);
// Turns a plain connection into TLS (StartTLS, RFC 4511) before the bind;
// the server's certificate is checked as for ldaps. A failed check or a
// server without TLS gives an error and leaves nothing sent in the clear.
ULONG ldap_start_tls_s(LDAP* ld);
ULONG ldap_simple_bind_s(LDAP* ld, const char* dn, const char* password);
// attrs null asks for every attribute; the controls are not supported (null).
ULONG ldap_search_ext_s(LDAP* ld, const char* base, ULONG scope, const char* filter, char** attrs,
                        ULONG attrsOnly, void* serverControls, void* clientControls, l_timeval* timeout,
                        ULONG sizeLimit, LDAPMessage** result);
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* result);
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
// The values of an attribute as a null-terminated array (free with
// ldap_value_free); null when the entry has none.
char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* attribute);
ULONG ldap_value_free(char** values);
ULONG ldap_msgfree(LDAPMessage* result);
ULONG ldap_unbind(LDAP* ld);
const char* ldap_err2string(ULONG code);

}  // namespace wldap
