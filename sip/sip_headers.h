// Header lines of composed SIP messages and the one function through which
// every line is appended.
#pragma once
#include <string>

#include "sip/sip_dialog.h"
#include "sip/sip_transaction.h"

// Composed messages never exceed this many characters.
constexpr size_t kSIPMaxMessage = 8192;
// Each formatted header value is cut at this many characters.
constexpr size_t kSIPMaxHeaderValue = 1024;

// Appends "name" + formatted value (cut at 1,024 characters), preceded by
// CR LF when the message is not empty. Skip rules by name; an empty value
// adds nothing. The format is always the program's own text.
bool SIPAppendHeader(std::string& message, const SIPTransaction* t, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

bool SIPIsRequestKind(int kind);
void SIPPrepareViaHeaders(std::string* out, int kind, const SIPTransaction* t);
void SIPRewriteVia(const SIPViaEntry* entry, std::string* out, int kind);
void SIPPrepareContactValue(std::string* out, const SIPTransaction* t);
bool SIPPrepareFromValue(int kind, const SIPTransaction* t, std::string* out);
bool SIPPrepareToValue(int kind, const SIPTransaction* t, std::string* out);
bool SIPPrepareDialogLocalParty(int kind, const SIPDialog* d, std::string* out);
bool SIPPrepareDialogRemoteParty(int kind, const SIPDialog* d, std::string* out);
void SIPAppendEventHeader(std::string& message, const SIPTransaction* t);
void SIPAppendSubscriptionStateHeader(std::string& message, const SIPTransaction* t);
void SIPAppendExpiresHeader(std::string& message, const SIPTransaction* t);
void SIPAppendReferToHeader(std::string& message, const SIPTransaction* t);
void SIPAppendReferredByHeader(std::string& message, const SIPTransaction* t);
void SIPAppendReplacesHeader(std::string& message, const SIPTransaction* t);
void SIPAppendAllowHeaders(std::string& message, const SIPTransaction* t);
void SIPAppendCustomHeaders(std::string& message, const SIPTransaction* t);
// Removes tabs from body (in place) and appends the content lines and body.
void SIPAppendBody(std::string& message, const SIPTransaction* t, const char* contentType, std::string& body);
void SIPSetReferredByFromAccount(const char* method, SIPTransaction* t);
