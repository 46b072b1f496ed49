// SIP trace records: one structured block in the application log per SIP
// message sent or received and per selected event.
#pragma once
#include <string>

#include "sip/sip_transaction.h"

constexpr size_t kSIPTraceRecordCapacity = 2048;  // characters of one record

// Builds one record; false (and nothing built) when no transaction resolves.
bool SIPBuildTraceRecord(const char* type, const char* message, const char* detail, DWORD resultCode,
                         const char* resultMessage, const char* attributes, const char* address, int port,
                         const SIPHandle& t, const SIPHandle& related, std::string* out);
// Builds a record and writes it to the application log (write flag 1: through
// the asynchronous writer). The record is written as data, never as a format.
bool SIPTraceLog(const char* type, const char* message, const char* detail, DWORD resultCode,
                 const char* resultMessage, const char* attributes, const char* address, int port, DWORD writeFlags,
                 const SIPHandle& t, const SIPHandle& related);
