// STUN client (RFC 3489 binding tests): classifies the NAT between this host
// and a STUN server and learns the mapped address of an account.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_transaction.h"

constexpr uint16_t kSTUNBindingRequest = 0x0001;
constexpr uint16_t kSTUNBindingResponse = 0x0101;

// NAT type mask bits.
constexpr DWORD kSTUNFailed = 0x00000001;
constexpr DWORD kSTUNOpen = 0x00000200;
constexpr DWORD kSTUNFullCone = 0x00000400;
constexpr DWORD kSTUNRestrictedCone = 0x00000800;
constexpr DWORD kSTUNPortRestrictedCone = 0x00001000;
constexpr DWORD kSTUNSymmetric = 0x00002000;
constexpr DWORD kSTUNBlocked = 0x00004000;
constexpr DWORD kSTUNPortKept = 0x40000000;
constexpr DWORD kSTUNHairpin = 0x80000000;

// IPv4 address and port in host order.
struct STUNAddress {
  uint32_t address = 0;
  uint16_t port = 0;
};

struct STUNText {
  uint16_t length = 0;
  char value[264] = {};
};

struct STUNMessage {
  uint16_t type = 0;
  uint16_t length = 0;
  uint8_t id[16] = {};
  bool hasMapped = false, hasResponseAddress = false, hasChangeRequest = false, hasSource = false,
       hasChanged = false, hasUsername = false, hasPassword = false, hasIntegrity = false, hasError = false,
       hasUnknown = false, hasReflected = false, hasXorMapped = false, hasXorOnly = false, hasServerName = false,
       hasSecondary = false;
  STUNAddress mapped, responseAddress, source, changed, reflected, xorMapped, secondary;
  uint32_t changeRequest = 0;
  STUNText username, password, error, unknown, serverName;
  uint8_t integrity[20] = {};
};

bool STUNParseServer(const char* text, uint32_t* address, uint16_t* port);
// A binding request for the given test with fresh random transaction-id bytes.
void STUNBuildRequest(STUNMessage* m, bool changePort, bool changeIP, uint8_t test);
// Writes the message into buffer (at least 2,048 bytes); the length.
size_t STUNEncodeMessage(const STUNMessage& m, uint8_t* buffer, size_t capacity);
bool STUNParseMessage(const uint8_t* buffer, size_t length, STUNMessage* m);

// Verdicts of the binding tests.
enum STUNVerdict {
  kSTUNVerdictFailure = 1, kSTUNVerdictOpen = 2, kSTUNVerdictBlocked = 3, kSTUNVerdictFullCone = 8,
  kSTUNVerdictRestricted = 9, kSTUNVerdictPortRestricted = 10, kSTUNVerdictSymmetric = 11,
  kSTUNVerdictOpenNoChange = 13
};
int STUNRunBindingTests(STUNAddress* local, const STUNAddress& server, bool* portKept, bool* hairpin, int localPort);
DWORD STUNDetectNatType(const char* server, std::string* mapped);
int SIPGetSTUNInfo(const SIPHandle& root);
