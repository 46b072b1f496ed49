// Instance message record and its text form (see ipc_message.h).
#include "services/ipc_message.h"

#include <plat/codepage.h>

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

// Turns an IPCMessage into JSON text and back. On the way out the IPCMsgAdd functions append
// (type, value) pairs, IPCMsgFormat builds the object around them, and IPCMsgReplaceId puts the
// sender's channel id into the text. On the way in IPCMsgDispatch reads the type, command and
// callback, then has IPCMsgReadParameters parse the same text again for the parameters. Values are
// held as UTF-16 and pass through Windows-1252 in both directions. The one state kept between
// calls is a JSON reader per thread.
IPCMessage::IPCMessage(DWORD typeFlags, const char* commandText) {
  type = typeFlags;
  command = commandText != nullptr ? commandText : "";
}

// Assigning a default record resets the two handles to null without closing them, so a handle
// still needed must be saved first.
void IPCMessage::Clear() { *this = IPCMessage(); }

// ---- text routines ----

std::string WideToAnsiStd(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    BYTE b = 0;
    // One byte comes out per UTF-16 unit, so a character stored as a surrogate pair turns into two
    // question marks.
    out.push_back(plat::WideToCp1252(c, &b) ? static_cast<char>(b) : '?');
  }
  return out;
}

std::u16string AnsiToWideStd(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  // The cast to BYTE comes first because char may be signed, and 0xE9 would otherwise arrive as a
  // negative number.
  for (char c : text) out.push_back(plat::Cp1252ToWide(static_cast<BYTE>(c)));
  return out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // The padding sign '=' lands here too, which is how the decoder comes to skip it.
  return -1;
}

std::u16string Wide(const char* ascii) { return AnsiToWideStd(ascii); }

// Apostrophes inside values are swapped along with those of the template. Base64 holds neither
// kind of quote and passes unchanged.
void SwapQuotes(std::string* text) {
  for (char& c : *text) {
    if (c == '\'') c = '"';
  }
}

std::string Hex64(uint64_t value) {
  char buffer[24];
  // No prefix and no leading zeros: 255 becomes "ff". The longest result is 16 digits, which fits
  // with its terminator.
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Unsigned hexadecimal up to the first non-hex character (no digit: 0).
uint64_t ReadHex64(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Each digit moves the earlier ones up four bits: "1f" gives 1, then 16 | 15 = 31. Past 16
    // digits the highest ones are shifted out.
    value = (value << 4) | static_cast<uint64_t>(digit);
  }
  return value;
}

// JsonCpp's reader in its default mode: comments accepted, any root value.
bool ParseJson(const std::string& text, Json::Value* root) {
  // One reader per thread: a reader is not shared between threads, and
  // making one costs more than reading a short message.
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = true;
    builder["allowComments"] = true;
    // A bare null must parse, since IPCMsgDispatch accepts it as an empty message.
    builder["strictRoot"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  // The error text is dropped; callers learn only whether parsing worked. JsonCpp can also throw,
  // for instance on nesting that is too deep, so both callers catch exceptions.
  return reader->parse(text.data(), text.data() + text.size(), root, &errors);
}

// Thrown for a parameter value that cannot be read as text; the whole
// message is then refused.
struct UnreadableValue : std::runtime_error {
  UnreadableValue() : std::runtime_error("unreadable parameter value") {}
};

void ReadParameterArray(const Json::Value& root, IPCMsgParameters* list) {
  // The object test has to come first, because JsonCpp's isMember may not be called on an array or
  // a scalar. A missing "p" is not an error and adds nothing.
  if (!root.isObject() || !root.isMember("p")) return;
  const Json::Value& p = root["p"];
  if (!p.isArray()) return;
  for (const Json::Value& e : p) {
    switch (e.type()) {
      case Json::objectValue: {
        // The const operator[] yields a null value for an absent key, so an element lacking "t" or
        // "v" is skipped by the test below rather than failing.
        const Json::Value& t = e["t"];
        const Json::Value& v = e["v"];
        if (!t.isString() || v.isNull()) break;
        std::string text;
        if (v.isString()) {
          text = v.asString();
        } else if (v.isBool()) {
          text = v.asBool() ? "true" : "false";
        } else {
          throw UnreadableValue();
        }
        IPCMsgAddParameter(list, AnsiToWideStd(t.asString()), AnsiToWideStd(text));
        break;
      }
      // The text is stored as it stands. If the sender encoded it, it is still base64 here, and
      // IPCMsgGetMessageText decodes it later.
      case Json::stringValue: IPCMsgAddParameter(list, u"s", AnsiToWideStd(e.asString())); break;
      case Json::intValue:
      case Json::uintValue:
        // Integers outside 32 bits are not carried.
        if (e.isInt()) IPCMsgAddInt(list, e.asInt());
        break;
      case Json::realValue: IPCMsgAddDouble(list, e.asDouble()); break;
      case Json::booleanValue: IPCMsgAddBool(list, e.asBool()); break;
      // Nulls and nested arrays are passed over without leaving a gap, so later parameters move
      // up: ["a", null, 5] puts 5 at index 1.
      default: break;
    }
  }
}

}  // namespace

std::string Base64EncodeStd(const std::string& bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes are packed into 24 bits and cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left over are padded with zero bits: "M" gives 19 and 16, written
    // "TQ==", while "Ma" gives "TWE=".
    uint32_t v = uint32_t{b[i]} << 16;
    if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Base64DecodeStd(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int count = 0;
  for (char c : text) {
    const int v = Base64Value(static_cast<unsigned char>(c));
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    // Four characters carry 24 bits, so the accumulator is emptied as three bytes and never
    // overflows.
    if (++count == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      count = 0;
    }
  }
  // The number of characters left tells the size of the tail, so padding is not needed. Two
  // characters hold 12 bits, of which the low 4 are filler: "TQ" is 1232, and 1232 >> 4 is 77,
  // 'M'. A single leftover character holds too few bits for a byte and is dropped.
  if (count == 2) {
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (count == 3) {
    // Three characters hold 18 bits: two bytes and 2 filler bits.
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

size_t StdStrFindOutsideQuotes(const std::string& text, char c) {
  char open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // Only the character directly before is looked at; runs of backslashes are not counted.
    const bool escaped = i > 0 && text[i - 1] == '\\';
    if (open != 0) {
      // The other kind of quote is plain text inside a stretch. A stretch that is never closed
      // hides the rest of the text, and the search ends in npos.
      if (ch == open && !escaped) open = 0;
      continue;
    }
    if ((ch == '\'' || ch == '"') && !escaped) {
      open = ch;
      continue;
    }
    if (ch == c) return i;
  }
  return std::string::npos;
}

bool IPCMsgHasLetter(char letter, const std::string& text) {
  return StdStrFindOutsideQuotes(text, letter) != std::string::npos;
}

// ---- parameters ----

void IPCMsgAddParameter(IPCMsgParameters* list, const std::u16string& type, const std::u16string& value) {
  list->emplace_back(type, value);
}

void IPCMsgAddString(IPCMsgParameters* list, const std::string& bytes) {
  // Base64 is plain ASCII, so arbitrary bytes survive the widening, the quote swap and the
  // narrowing again.
  IPCMsgAddParameter(list, u"s", AnsiToWideStd(Base64EncodeStd(bytes)));
}

void IPCMsgAddText(IPCMsgParameters* list, const std::string& text) {
  IPCMsgAddParameter(list, u"s", AnsiToWideStd(text));
}

void IPCMsgAddWideText(IPCMsgParameters* list, const std::u16string& text) { IPCMsgAddParameter(list, u"s", text); }

void IPCMsgAddInt(IPCMsgParameters* list, int32_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
  IPCMsgAddParameter(list, u"i", Wide(buffer));
}

void IPCMsgAddDouble(IPCMsgParameters* list, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    IPCMsgAddParameter(list, u"d", u"null");
    return;
  }
  // "%f" of the largest doubles runs past 300 characters.
  char buffer[400];
  // Six decimals are kept: 0.1234567 is sent as 0.123457.
  std::snprintf(buffer, sizeof buffer, "%f", value);
  IPCMsgAddParameter(list, u"d", Wide(buffer));
}

void IPCMsgAddBool(IPCMsgParameters* list, bool flag) {
  IPCMsgAddParameter(list, u"b", flag ? u"true" : u"false");
}

std::u16string IPCMsgGetParameterWide(const IPCMsgParameters& list, size_t i) {
  return i < list.size() ? list[i].second : std::u16string();
}

std::string IPCMsgGetParameterText(const IPCMsgParameters& list, size_t i) {
  return WideToAnsiStd(IPCMsgGetParameterWide(list, i));
}

int64_t IPCMsgGetParameterInt(const IPCMsgParameters& list, size_t i) {
  const std::string text = IPCMsgGetParameterText(list, i);
  size_t p = 0;
  while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  bool negative = false;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) negative = text[p++] == '-';
  uint64_t value = 0;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    // Unsigned arithmetic makes a number that is too long wrap around instead of being undefined.
    value = value * 10 + static_cast<uint64_t>(text[p] - '0');
  }
  // Negating while still unsigned lets the smallest int64_t be read without signed overflow.
  return static_cast<int64_t>(negative ? 0 - value : value);
}

double IPCMsgGetParameterDouble(const IPCMsgParameters& list, size_t i) {
  const std::string text = IPCMsgGetParameterText(list, i);
  return std::strtod(text.c_str(), nullptr);
}

bool IPCMsgGetParameterBool(const IPCMsgParameters& list, size_t i) {
  return IPCMsgGetParameterWide(list, i) == u"true";
}

std::string IPCMsgGetMessageText(const IPCMessage& message) {
  if (message.parameters.empty()) return std::string();
  // Parameter 0 is decoded whatever its type, so it should be one added with IPCMsgAddString.
  return Base64DecodeStd(IPCMsgGetParameterText(message.parameters, 0));
}

// ---- writing ----

std::string IPCMsgFormatParameters(const IPCMsgParameters& list) {
  // The result is a member without the enclosing braces, ready for IPCMsgFormat: an "s" of QQ==
  // and an "i" of 5 give "p":["QQ==",5].
  std::string text = "'p':[";
  bool first = true;
  for (const auto& [type, value] : list) {
    if (!first) text += ',';
    first = false;
    const std::string v = WideToAnsiStd(value);
    if (type == u"s") {
      // Nothing is escaped here, so the value must hold no quote, backslash or control character.
      text += '"' + v + '"';
    } else if (type == u"i" || type == u"d" || type == u"b") {
      text += v;
    } else {
      // The value of any other type goes in bare, so it has to be JSON in itself, such as true or
      // a quoted string.
      text += "{'t':'" + WideToAnsiStd(type) + "','v':" + v + "}";
    }
  }
  text += ']';
  SwapQuotes(&text);
  return text;
}

std::string IPCMsgFormat(const IPCMessage& message) {
  const std::string parameters = IPCMsgFormatParameters(message.parameters);
  const DWORD code = message.type & kIPCMsgTypeMask;
  std::string type;
  static const struct {
    DWORD bit;
    const char* letter;
  } kLetters[] = {{kIPCMsgCommand, "c"}, {kIPCMsgGet, "g"}, {kIPCMsgSet, "s"}, {kIPCMsgEvent, "e"}, {kIPCMsgReply, "r"}};
  for (const auto& l : kLetters) {
    // The first bit found in table order decides, so one letter at most is written.
    if ((code & l.bit) != 0) {
      type = l.letter;
      break;
    }
  }
  // The flags follow the letter after a blank, as in "c a"; the reader looks for each letter
  // anywhere in the string.
  if ((message.type & kIPCMsgAsync) != 0) type += " a";
  if ((message.type & kIPCMsgUnhandled) != 0) type += " u";
  std::string text;
  if ((code & kIPCMsgReply) != 0) {
    std::string cb;
    if (!message.callbackName.empty()) {
      // A reply returns the key and data without an id, because it is already on its way to the
      // sender.
      cb = "'cb':'" + message.callbackName + ":" + Hex64(message.callbackData) + "',";
    }
    text = "{'t':'" + type + "'," + cb + parameters + "}";
  } else {
    std::string cb;
    if (!message.callbackName.empty()) {
      // A request names its sender in front of the key. The placeholder stays in the text until
      // IPCMsgReplaceId fills in the channel id.
      cb = "'cb':'%id%:" + message.callbackName + ":" + Hex64(message.callbackData) + "',";
    }
    text = "{'t':'" + type + "','c':'" + message.command + "'," + cb + parameters + "}";
  }
  SwapQuotes(&text);
  return text;
}

std::string IPCMsgReplaceId(const std::string& channelId, const std::string& text) {
  static const std::string kPlaceholder = "%id%";
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(kPlaceholder, from);
    if (at == std::string::npos) break;
    out.append(text, from, at - from);
    out += channelId;
    // The search goes on behind the placeholder in the source text, so an id that itself contains
    // "%id%" is not expanded again.
    from = at + kPlaceholder.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// ---- reading ----

bool IPCMsgReadParameters(const std::string& text, IPCMsgParameters* list) {
  // Collecting into a local list leaves the caller's list untouched if a later element is refused.
  IPCMsgParameters read;
  try {
    Json::Value root;
    if (!ParseJson(text, &root)) return false;
    ReadParameterArray(root, &read);
  } catch (const std::exception&) {
    return false;
  }
  list->insert(list->end(), read.begin(), read.end());
  return true;
}

bool IPCMsgDispatch(const std::string& text, IPCMessage* message) {
  // Emptied before parsing, so every failing return leaves an empty record; results gather in m
  // until all has been read.
  message->Clear();
  IPCMessage m;
  try {
    Json::Value root;
    if (!ParseJson(text, &root)) return false;
    if (!root.isObject() && !root.isNull()) return false;
    // A null root or an object without a text "t" counts as read: the caller gets true and a
    // record of type 0 without parameters.
    if (root.isNull() || !root["t"].isString()) {
      *message = std::move(m);
      return true;
    }
    const std::string t = root["t"].asString();
    // The reply letter is tested first and excludes the others; a command in a reply is not read.
    if (IPCMsgHasLetter('r', t)) {
      m.type = kIPCMsgReply;
    } else {
      if (IPCMsgHasLetter('c', t)) {
        m.type = kIPCMsgCommand;
      } else if (IPCMsgHasLetter('g', t)) {
        m.type = kIPCMsgGet;
      } else if (IPCMsgHasLetter('s', t)) {
        m.type = kIPCMsgSet;
      } else if (IPCMsgHasLetter('e', t)) {
        m.type = kIPCMsgEvent;
      }
      if (root["c"].isString()) m.command = root["c"].asString();
    }
    if (IPCMsgHasLetter('a', t)) m.type |= kIPCMsgAsync;
    if (IPCMsgHasLetter('u', t)) m.type |= kIPCMsgUnhandled;
    if (root["cb"].isString()) {
      m.callbackName = root["cb"].asString();
      // Requests carry "id:key:data" and replies "key:data", so the id is cut off for requests
      // alone. "7:Done:1f" gives senderId "7", callbackName "Done" and callbackData 31.
      if ((m.type & kIPCMsgReply) == 0) {
        const size_t colon = StdStrFindOutsideQuotes(m.callbackName, ':');
        if (colon != std::string::npos) {
          m.senderId = m.callbackName.substr(0, colon);
          m.callbackName.erase(0, colon + 1);
        }
      }
      // Searched afresh because the erase above moved the text. Without a colon the data stays 0.
      const size_t colon = StdStrFindOutsideQuotes(m.callbackName, ':');
      if (colon != std::string::npos) {
        m.callbackData = ReadHex64(m.callbackName.substr(colon + 1));
        m.callbackName.erase(colon);
      }
    }
  } catch (const std::exception&) {
    return false;
  }
  // The parameters come from a reading of their own: a value that cannot be
  // read rejects the whole message, so no partial message is delivered.
  if (!IPCMsgReadParameters(text, &m.parameters)) return false;
  *message = std::move(m);
  return true;
}
