// LDAP face over libldap (see plat/ldap.h). The face header comes first:
// libldap defines macros with the names of some of its constants.
#include <plat/codepage.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/ldap.h>

#include <ldap.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Windows numbers of the face (libldap's own macros share these names).
constexpr ULONG kLocalError = 0x52;
// The same number FromLibrary yields for the library's -9, so callers see one code whether the
// check failed here or in libldap.
constexpr ULONG kParamError = 0x59;
constexpr ULONG kSslPort = 636;
constexpr ULONG kPort = 389;
constexpr int kNetworkTimeoutSeconds = 10;
constexpr int kOperationTimeoutSeconds = 30;

// Keeps local ldap.conf and .ldaprc files out before the library starts.
void Prepare() {
  static std::once_flag once;
  std::call_once(once, [] { setenv("LDAPNOINIT", "1", 1); });
}

// Converts between code pages by way of UTF-16. Each direction is called twice, first for the size
// and then for the data, and the length of -1 makes both sizes include the terminator. Null, empty
// or unconvertible text comes back as an empty string, so callers cannot tell these apart.
std::string Convert(const char* text, UINT from, UINT to) {
  if (text == nullptr || *text == '\0') return std::string();
  const int wide = MultiByteToWideChar(from, 0, text, -1, nullptr, 0);
  if (wide <= 0) return std::string();
  std::u16string w(static_cast<std::size_t>(wide), u'\0');
  MultiByteToWideChar(from, 0, text, -1, w.data(), wide);
  const int bytes = WideCharToMultiByte(to, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<std::size_t>(bytes), '\0');
  // The Windows call accepts no replacement character for UTF-8, so null goes there; for other
  // code pages a character without a match becomes a question mark.
  WideCharToMultiByte(to, 0, w.data(), -1, out.data(), bytes, to == CP_UTF8 ? nullptr : "?", nullptr);
  // Drops the terminator that was counted: "abc" gives 4 bytes and is cut to 3.
  out.resize(static_cast<std::size_t>(bytes - 1));
  return out;
}

std::string ToWire(const char* text) { return Convert(text, 1252, CP_UTF8); }

// The library's own errors are negative and are mirrored to the numbers above 0x50: -1 becomes
// 0x51 and -11 becomes 0x5b. Other negative codes turn into the local error, while zero and the
// server's positive result codes pass unchanged.
ULONG FromLibrary(int code) {
  if (code < 0 && code >= -11) return static_cast<ULONG>(0x50 - code);
  if (code < 0) return kLocalError;
  return static_cast<ULONG>(code);
}

::LDAP* Native(wldap::LDAP* ld) { return reinterpret_cast<::LDAP*>(ld); }
::LDAPMessage* Native(wldap::LDAPMessage* m) { return reinterpret_cast<::LDAPMessage*>(m); }

}  // namespace

namespace wldap {

// Builds a URI from host and port and sets up a handle with time limits and certificate checks.
// The library only parses the URI here and connects on the first operation, so an unreachable host
// shows up later. On failure the result is null and the last error is set.
LDAP* ldap_init(const char* host, ULONG port) {
  Prepare();
  std::string name = host ? host : "";
  // Port 636 selects TLS by itself, and an ldaps prefix does so on any port. An ldap prefix with
  // port 636 is stripped but leaves TLS on.
  bool secure = port == kSslPort;
  if (name.compare(0, 8, "ldaps://") == 0) {
    secure = true;
    name = name.substr(8);
  } else if (name.compare(0, 7, "ldap://") == 0) {
    name = name.substr(7);
  }
  while (!name.empty() && name.back() == '/') name.pop_back();
  // These characters would change the meaning of the URI; a space would even start a second
  // server, since the library takes a list.
  if (name.empty() || name.find_first_of(" /?#") != std::string::npos) {
    SetLastError(kParamError);
    return nullptr;
  }
  // Has to follow the prefix handling, because the default depends on it: 636 with TLS, 389
  // without.
  if (port == 0) port = secure ? kSslPort : kPort;
  const std::string wireHost = ToWire(name.c_str());
  const bool literal6 = wireHost.find(':') != std::string::npos;
  const std::string uri = std::string(secure ? "ldaps://" : "ldap://") + (literal6 ? "[" : "") + wireHost +
                          (literal6 ? "]" : "") + ":" + std::to_string(port);
  ::LDAP* ld = nullptr;
  if (::ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS || ld == nullptr) {
    SetLastError(kParamError);
    return nullptr;
  }
  timeval network{kNetworkTimeoutSeconds, 0};
  ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network);
  timeval operation{kOperationTimeoutSeconds, 0};
  ::ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation);
  ::ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Certificates are checked: the system store plus the test CA file.
  int demand = LDAP_OPT_X_TLS_DEMAND;
  ::ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  // One file of trusted authorities: the test CA file when set, else the
  // system bundle (ldap.conf, which would name it, is not read).
  char caFile[4096] = {};
  if (GetEnvironmentVariableA("QORHS_CA_FILE", caFile, sizeof caFile) == 0 || caFile[0] == '\0')
    std::strcpy(caFile, "/etc/ssl/certs/ca-certificates.crt");
  ::ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile);
  // The new client context takes in the TLS options set so far, so this comes after the
  // certificate mode and the authority file.
  int fresh = 0;
  ::ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh);
  return reinterpret_cast<LDAP*>(ld);
}

// Passes on the protocol version and nothing else; other options are answered with the parameter
// error instead of being ignored.
ULONG ldap_set_option(LDAP* ld, int option, const void* value) {
  if (ld == nullptr || value == nullptr) return kParamError;
  if (option == LDAP_OPT_PROTOCOL_VERSION) {
    // Windows passes the number itself behind the pointer as a ULONG.
    int version = static_cast<int>(*static_cast<const ULONG*>(value));
    return FromLibrary(::ldap_set_option(Native(ld), LDAP_OPT_PROTOCOL_VERSION, &version));
  }
  return kParamError;
}

ULONG ldap_start_tls_s(LDAP* ld) {
  if (ld == nullptr) return kParamError;
  return FromLibrary(::ldap_start_tls_s(Native(ld), nullptr, nullptr));
}

// Binds with a plain name and password and waits for the server's answer. A null or empty name is
// sent as no name at all.
ULONG ldap_simple_bind_s(LDAP* ld, const char* dn, const char* password) {
  if (ld == nullptr) return kParamError;
  const std::string who = ToWire(dn);
  std::string secret = ToWire(password);
  berval credentials{static_cast<ber_len_t>(secret.size()), secret.data()};
  const int rc = ::ldap_sasl_bind_s(Native(ld), who.empty() ? nullptr : who.c_str(), LDAP_SASL_SIMPLE,
                                    &credentials, nullptr, nullptr, nullptr);
  // Written through volatile, since the compiler could otherwise drop stores to a string that is
  // about to be destroyed.
  for (char& c : secret) *const_cast<volatile char*>(&c) = 0;
  return FromLibrary(rc);
}

// Runs a search to its end and hands over the whole result, which the caller releases with
// ldap_msgfree. The result pointer is cleared before the checks, so it is null after a failure.
// Controls are not supported and are refused when given.
ULONG ldap_search_ext_s(LDAP* ld, const char* base, ULONG scope, const char* filter, char** attrs, ULONG attrsOnly,
                        void* serverControls, void* clientControls, l_timeval* timeout, ULONG sizeLimit,
                        LDAPMessage** result) {
  if (result) *result = nullptr;
  if (ld == nullptr || result == nullptr || serverControls || clientControls || scope > LDAP_SCOPE_SUBTREE)
    return kParamError;
  const std::string wireBase = ToWire(base);
  const std::string wireFilter = ToWire(filter);
  std::vector<std::string> names;
  std::vector<char*> list;
  if (attrs) {
    for (char** a = attrs; *a; ++a) names.push_back(ToWire(*a));
    // A second loop on purpose: names may move its strings while it grows, so pointers are taken
    // only once it is complete.
    for (auto& n : names) list.push_back(n.data());
    list.push_back(nullptr);
  }
  timeval limit{timeout ? timeout->tv_sec : kOperationTimeoutSeconds, timeout ? timeout->tv_usec : 0};
  // A missing or all-zero timeout becomes 30 seconds, so the wait stays bounded.
  if (limit.tv_sec == 0 && limit.tv_usec == 0) limit.tv_sec = kOperationTimeoutSeconds;
  ::LDAPMessage* message = nullptr;
  const int rc = ::ldap_search_ext_s(Native(ld), wireBase.c_str(), static_cast<int>(scope),
                                     wireFilter.empty() ? nullptr : wireFilter.c_str(),
                                     attrs ? list.data() : nullptr, attrsOnly ? 1 : 0, nullptr, nullptr, &limit,
                                     static_cast<int>(sizeLimit), &message);
  // Any code but success, a size limit reached included, discards the entries that did arrive.
  if (rc != LDAP_SUCCESS) {
    if (message) ::ldap_msgfree(message);
    return FromLibrary(rc);
  }
  *result = reinterpret_cast<LDAPMessage*>(message);
  return LDAP_SUCCESS;
}

// The entry points into the result and is not freed on its own; it lasts until ldap_msgfree is
// called on the result.
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* result) {
  if (ld == nullptr || result == nullptr) return nullptr;
  return reinterpret_cast<LDAPMessage*>(::ldap_first_entry(Native(ld), Native(result)));
}

LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  if (ld == nullptr || entry == nullptr) return nullptr;
  return reinterpret_cast<LDAPMessage*>(::ldap_next_entry(Native(ld), Native(entry)));
}

// Copies the values into a new null-terminated array of 1252 strings, independent of the message.
// The caller frees it with ldap_value_free, as the arrays come from new[]. Null means bad
// arguments or that the library found no values.
char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* attribute) {
  if (ld == nullptr || entry == nullptr || attribute == nullptr) return nullptr;
  const std::string name = ToWire(attribute);
  berval** values = ::ldap_get_values_len(Native(ld), Native(entry), name.c_str());
  if (values == nullptr) return nullptr;
  const int count = ::ldap_count_values_len(values);
  auto** out = new char*[static_cast<std::size_t>(count) + 1];
  for (int i = 0; i < count; ++i) {
    // The library gives a length with each value, so the text is taken by that length.
    const std::string utf8(values[i]->bv_val, values[i]->bv_len);
    const std::string text = Convert(utf8.c_str(), CP_UTF8, 1252);
    out[i] = new char[text.size() + 1];
    std::memcpy(out[i], text.c_str(), text.size() + 1);
  }
  out[count] = nullptr;
  ::ldap_value_free_len(values);
  return out;
}

ULONG ldap_value_free(char** values) {
  if (values == nullptr) return LDAP_SUCCESS;
  for (char** v = values; *v; ++v) delete[] *v;
  delete[] values;
  return LDAP_SUCCESS;
}

ULONG ldap_msgfree(LDAPMessage* result) {
  if (result) ::ldap_msgfree(Native(result));
  return LDAP_SUCCESS;
}

// Ends the session and frees the handle, which must not be used afterwards, whatever code comes
// back.
ULONG ldap_unbind(LDAP* ld) {
  if (ld == nullptr) return kParamError;
  return FromLibrary(::ldap_unbind_ext(Native(ld), nullptr, nullptr));
}

// Undoes the mapping of FromLibrary before asking the library for the text: 0x51 turns back into
// -1 and 0x5b into -11.
const char* ldap_err2string(ULONG code) {
  if (code >= 0x51 && code <= 0x5b) return ::ldap_err2string(0x50 - static_cast<int>(code));
  return ::ldap_err2string(static_cast<int>(code));
}

}  // namespace wldap
