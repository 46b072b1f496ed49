// Instance messages: the record that travels between running instances over
// their pipes, and its text form. A message is one JSON object; its string
// parameters carry base64 of their UTF-8 bytes, so no text ever needs
// escaping. The writer builds the object with single quotes and swaps them
// for double quotes; the reader parses with JsonCpp.
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Type codes (low 24 bits of the type flags) and the two flag bits.
constexpr DWORD kIPCMsgCommand = 0x01;  // "c"
constexpr DWORD kIPCMsgGet = 0x02;      // "g"
constexpr DWORD kIPCMsgSet = 0x04;      // "s"
constexpr DWORD kIPCMsgEvent = 0x08;    // "e"
constexpr DWORD kIPCMsgReply = 0x10;    // "r"
constexpr DWORD kIPCMsgTypeMask = 0x00FFFFFF;
constexpr DWORD kIPCMsgAsync = 0x80000000u;      // "a": not answered on the bringing connection
constexpr DWORD kIPCMsgUnhandled = 0x40000000u;  // "u": the receiver did not handle the request

// The largest message text a pipe carries (bytes, no terminator).
constexpr size_t kIPCMsgMaxText = 32768;

// (type, value) pairs in order. Types: "s" string (base64 of UTF-8), "i"
// integer, "d" double, "b" boolean; other types are carried unchanged.
using IPCMsgParameters = std::vector<std::pair<std::u16string, std::u16string>>;

struct IPCMessage {
  DWORD type = 0;
  HANDLE replyEvent = nullptr;  // set for a request whose answer goes back on its connection
  HANDLE connection = nullptr;  // the server end of the connection that brought it
  std::string senderId;         // channel id of the sender of a request
  std::string callbackName;     // the sender's key for the reply
  uint64_t callbackData = 0;    // carried unchanged from request to reply
  std::string command;
  IPCMsgParameters parameters;

  IPCMessage() = default;
  IPCMessage(DWORD typeFlags, const char* commandText);
  void Clear();
};

// ---- parameters (each appends at the end) ----
void IPCMsgAddParameter(IPCMsgParameters* list, const std::u16string& type, const std::u16string& value);
// ("s", base64 of the bytes of text); the appender senders use.
void IPCMsgAddString(IPCMsgParameters* list, const std::string& bytes);
// ("s", text widened through the ANSI code page, not encoded).
void IPCMsgAddText(IPCMsgParameters* list, const std::string& text);
void IPCMsgAddWideText(IPCMsgParameters* list, const std::u16string& text);
void IPCMsgAddInt(IPCMsgParameters* list, int32_t value);
// "%f"; a value that is not finite is written as null, which a reader skips.
void IPCMsgAddDouble(IPCMsgParameters* list, double value);
void IPCMsgAddBool(IPCMsgParameters* list, bool flag);

// Value i (empty, 0 or false past the end).
std::u16string IPCMsgGetParameterWide(const IPCMsgParameters& list, size_t i);
std::string IPCMsgGetParameterText(const IPCMsgParameters& list, size_t i);
// Signed decimal: leading blanks skipped, reading stops at the first non-digit.
int64_t IPCMsgGetParameterInt(const IPCMsgParameters& list, size_t i);
double IPCMsgGetParameterDouble(const IPCMsgParameters& list, size_t i);
// True exactly for "true".
bool IPCMsgGetParameterBool(const IPCMsgParameters& list, size_t i);
// The base64-decoded bytes of parameter 0 (empty when there is none).
std::string IPCMsgGetMessageText(const IPCMessage& message);

// ---- text ----
std::string IPCMsgFormat(const IPCMessage& message);
std::string IPCMsgFormatParameters(const IPCMsgParameters& list);
// Every "%id%", left to right, becomes the channel id.
std::string IPCMsgReplaceId(const std::string& channelId, const std::string& text);
// Reads a message text into *message (emptied first). False when the text is
// not JSON, its root is neither an object nor null, or any part of it cannot
// be read (the record is then left empty: nothing of it is delivered).
bool IPCMsgDispatch(const std::string& text, IPCMessage* message);
// Appends the parameters of a message text; false as for IPCMsgDispatch.
bool IPCMsgReadParameters(const std::string& text, IPCMsgParameters* list);

// ---- text routines ----
std::string WideToAnsiStd(const std::u16string& text);
std::u16string AnsiToWideStd(const std::string& text);
// Standard alphabet, "=" padding, no line breaks.
std::string Base64EncodeStd(const std::string& bytes);
// Characters outside the alphabet are skipped.
std::string Base64DecodeStd(const std::string& text);
// Whether the letter occurs outside single- or double-quoted stretches (a
// quote after a backslash neither opens nor closes one).
bool IPCMsgHasLetter(char letter, const std::string& text);
// Position of c outside quoted stretches, or npos.
size_t StdStrFindOutsideQuotes(const std::string& text, char c);
