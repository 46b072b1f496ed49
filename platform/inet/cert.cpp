// Client-certificate store over OpenSSL PKCS#12: a store keeps the PKCS#12
// data and its password; its contexts carry each certificate's DER form and
// share that data, which becomes libcurl's P12 blob.
#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/ids.h>
#include <plat/inet.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "platform/inet/inet_internal.h"

namespace plat::inet {

// Imports PKCS#12 data and hands out its certificates as Windows-style store handles and contexts.
// PFXImportCertStore parses the data, keeps the raw bytes and the password in one shared CertData
// and builds a context per certificate; CertDataOf later gets that CertData back from a context.
// Stores sit in an id table, contexts in a set of live pointers, and g_certMu guards that set and
// the reference counts. Enumerating and duplicating each add a reference, and closing a store
// drops only the store's own, so a context that a caller still holds outlives its store.
void Secret::Set(const std::string& value) {
  Wipe();
  value_ = value;
}

void Secret::Wipe() {
  // The bytes are overwritten before the buffer is released, because clear and shrink_to_fit alone
  // would leave the secret in freed memory.
  if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
  value_.shrink_to_fit();
}

namespace {

struct Context {
  CERT_CONTEXT pub{};  // first member: the caller's pointer is this record's
  std::vector<BYTE> der;
  std::shared_ptr<CertData> data;
  int refs = 1;
};

struct Store {
  std::shared_ptr<CertData> data;
  std::vector<Context*> certs;  // one reference each
};

std::mutex g_certMu;
// Allocated once and not deleted, so the set stays usable while static objects are destroyed at
// exit.
std::set<const Context*>& LiveContexts() {
  static auto* live = new std::set<const Context*>();
  return *live;
}
IdTable<std::shared_ptr<Store>>& Stores() {
  static auto* table = new IdTable<std::shared_ptr<Store>>(1, 0x7FFFFFFE);
  return *table;
}

// Looks the pointer up by address without reading through it, so a pointer that is not in the set
// yields null. The caller holds g_certMu.
Context* LiveContext(PCCERT_CONTEXT c) {
  auto* ctx = reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(c));
  return LiveContexts().count(ctx) ? ctx : nullptr;
}

// The caller holds g_certMu. The last release also frees the DER bytes that pbCertEncoded points
// to.
void Release(Context* ctx) {
  if (--ctx->refs > 0) return;
  LiveContexts().erase(ctx);
  delete ctx;
}

Context* NewContext(X509* cert, const std::shared_ptr<CertData>& data, HCERTSTORE store) {
  // With a null output i2d_X509 only returns the length; the second call writes the bytes and
  // advances out, hence the separate pointer.
  const int length = i2d_X509(cert, nullptr);
  if (length <= 0) return nullptr;
  auto* ctx = new Context();
  ctx->der.resize(static_cast<std::size_t>(length));
  unsigned char* out = ctx->der.data();
  i2d_X509(cert, &out);
  ctx->data = data;
  ctx->pub.dwCertEncodingType = 1;  // X509_ASN_ENCODING
  // Points into der, which must therefore not be resized while the context lives.
  ctx->pub.pbCertEncoded = ctx->der.data();
  ctx->pub.cbCertEncoded = static_cast<DWORD>(ctx->der.size());
  ctx->pub.hCertStore = store;
  LiveContexts().insert(ctx);
  return ctx;
}

}  // namespace

std::shared_ptr<CertData> CertDataOf(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> g(g_certMu);
  Context* ctx = LiveContext(context);
  return ctx ? ctx->data : nullptr;
}

}  // namespace plat::inet

using namespace plat::inet;

HCERTSTORE PFXImportCertStore(CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD) {
  if (pfx == nullptr || pfx->pbData == nullptr || pfx->cbData == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto data = std::make_shared<CertData>();
  {
    std::string utf8;
    if (password && password[0]) {
      // A length of -1 makes the count include the terminator: "abc" needs 4, and the string is
      // cut back to 3 after the conversion.
      const int need = WideCharToMultiByte(CP_UTF8, 0, password, -1, nullptr, 0, nullptr, nullptr);
      if (need > 0) {
        utf8.resize(static_cast<std::size_t>(need));
        WideCharToMultiByte(CP_UTF8, 0, password, -1, utf8.data(), need, nullptr, nullptr);
        utf8.resize(static_cast<std::size_t>(need - 1));
      }
    }
    data->password.Set(utf8);
    // The password object took its own copy, so this temporary one is wiped.
    OPENSSL_cleanse(utf8.data(), utf8.size());
  }
  data->p12.assign(reinterpret_cast<const char*>(pfx->pbData), pfx->cbData);

  const unsigned char* in = pfx->pbData;
  PKCS12* p12 = d2i_PKCS12(nullptr, &in, static_cast<long>(pfx->cbData));
  if (p12 == nullptr) {
    // OpenSSL's error queue is per thread; leftovers would show up in a later, unrelated call.
    ERR_clear_error();
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  const bool parsed = PKCS12_parse(p12, data->password.c_str(), &key, &cert, &others) == 1;
  PKCS12_free(p12);
  if (!parsed) {
    ERR_clear_error();
    SetLastError(86);  // ERROR_INVALID_PASSWORD
    return nullptr;
  }
  auto store = std::make_shared<Store>();
  store->data = data;
  // The id is needed first, because each context records the handle of its store.
  const uint32_t id = Stores().Add(store);
  HCERTSTORE handle = reinterpret_cast<HCERTSTORE>(static_cast<uintptr_t>(id));
  {
    std::lock_guard<std::mutex> g(g_certMu);
    // The certificate that belongs to the private key goes first, so enumeration returns it before
    // the others.
    if (cert)
      if (Context* c = NewContext(cert, data, handle)) store->certs.push_back(c);
    for (int i = 0; others && i < sk_X509_num(others); ++i)
      if (Context* c = NewContext(sk_X509_value(others, i), data, handle)) store->certs.push_back(c);
  }
  // The parsed objects can go: contexts hold DER copies, and CertData keeps the original PKCS#12
  // bytes with the key.
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(others, X509_free);
  if (id == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE storeHandle, PCCERT_CONTEXT previous) {
  auto found = Stores().Find(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(storeHandle)));
  std::lock_guard<std::mutex> g(g_certMu);
  Context* prev = previous ? LiveContext(previous) : nullptr;
  if (previous && prev) Release(prev);  // the enumeration frees the previous context
  if (!found) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const auto& certs = (*found)->certs;
  std::size_t next = 0;
  if (prev) {
    auto it = std::find(certs.begin(), certs.end(), prev);
    // With three certificates, a previous one at index 1 gives next = 2; one at index 2 gives 3
    // and ends the enumeration. A context of another store ends it too.
    next = it == certs.end() ? certs.size() : static_cast<std::size_t>(it - certs.begin()) + 1;
  }
  if (next >= certs.size()) {
    SetLastError(0x80092004u);  // CRYPT_E_NOT_FOUND
    return nullptr;
  }
  // This reference belongs to the caller, who gives it up by passing the context back as previous
  // or by freeing it.
  ++certs[next]->refs;
  return &certs[next]->pub;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  std::lock_guard<std::mutex> g(g_certMu);
  Context* ctx = LiveContext(context);
  if (!ctx) return nullptr;
  ++ctx->refs;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return TRUE;
  std::lock_guard<std::mutex> g(g_certMu);
  Context* ctx = LiveContext(context);
  if (!ctx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Release(ctx);
  return TRUE;
}

BOOL CertCloseStore(HCERTSTORE storeHandle, DWORD) {
  auto removed = Stores().Remove(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(storeHandle)));
  if (!removed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_certMu);
  for (Context* c : (*removed)->certs) Release(c);
  return TRUE;
}
