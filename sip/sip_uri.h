// SIP addresses: the URI record, the name-addr record built on it, their
// parsing and formatting, escaping of user parts, URI comparison and the
// header lines of route lists.
#pragma once
#include <plat/types.h>

#include <string>

struct SIPURIRecord {
  char displayName[129];
  char scheme[17];
  char user[129];
  char host[129];
  char port[17];
  char maddr[129];
  char transport[17];
  char userParam[129];
  char method[516];
  int32_t ttl;
  int32_t lr;
  char other[513];
  char headers[515];
};

struct SIPNameAddr {
  SIPURIRecord uri;
  char tag[132];
  double q;
  int32_t expires;
  char params[516];
};

struct SIPRouteEntry {
  int32_t used;
  SIPURIRecord uri;
  char params[516];
};

constexpr int kSIPMaxRoutes = 10;

// SIPFormatURI flags.
constexpr DWORD kSIPURINoScheme = 1;
constexpr DWORD kSIPURINoMethod = 2;
constexpr DWORD kSIPURINoHeaders = 4;
constexpr DWORD kSIPURIDefaultScheme = 8;
constexpr DWORD kSIPURINameAddr = 0x10;
constexpr DWORD kSIPURIHostOnly = 0x20;

void SIPClearURI(SIPURIRecord* record);
void SIPParseURI(SIPURIRecord* record, std::string text);
void SIPParseNameAddr(SIPURIRecord* record, const std::string& text);
// Moves the name-addr part of value into out; value keeps the header parameters.
void SIPSplitNameAddr(std::string* out, std::string* value);
// Full name-addr header value (From, To, Contact).
void SIPParseNameAddrHeader(SIPNameAddr* record, const std::string& value);
std::string SIPFormatURI(const SIPURIRecord* record, DWORD flags);

void SIPEscapeURIPart(std::string& text, bool keepColon);
std::string SIPEscapeUser(const char* text);
std::string SIPEnsureSipScheme(std::string text);
std::string SIPURIHostPart(std::string text);
void SIPCleanURIHost(SIPURIRecord* record);
bool SIPURIHostPort(const SIPURIRecord* record, std::string* out);
bool SIPURIEquals(const SIPURIRecord* a, const SIPURIRecord* b);

void SIPAppendNameAddrHeader(const SIPRouteEntry* entry, std::string& message, const char* name);
void SIPAppendRouteHeaders(const SIPURIRecord* extra, const SIPRouteEntry* list, int count, std::string& message,
                           const char* name, bool skipFirst);
