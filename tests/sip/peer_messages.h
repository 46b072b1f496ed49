// Messages of a scripted SIP peer in the call tests: header and body of a
// received message, the peer's SDP offer and its answers to our requests.
#pragma once
#include <string>

namespace sippeermessages {

// The value of header name in message m ("" when absent).
inline std::string Header(const std::string& m, const std::string& name) {
  size_t p = m.find("\r\n" + name + ":");
  if (p == std::string::npos) return std::string();
  p += name.size() + 3;
  while (p < m.size() && m[p] == ' ') ++p;
  return m.substr(p, m.find("\r\n", p) - p);
}
inline std::string Body(const std::string& m) {
  size_t p = m.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : m.substr(p + 4);
}
inline std::string FirstLine(const std::string& m) { return m.substr(0, m.find("\r\n")); }

inline const char* const kOffer =
    "v=0\r\no=bob 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";

// An answer of the peer to one of our requests.
inline std::string AnswerTo(const std::string& req, const std::string& status, const std::string& toTag = "",
                            const std::string& body = "", const std::string& extra = "") {
  std::string to = Header(req, "To");
  if (!toTag.empty() && to.find(";tag=") == std::string::npos) to += ";tag=" + toTag;
  std::string m = status + "\r\nVia: " + Header(req, "Via") + "\r\nFrom: " + Header(req, "From") + "\r\nTo: " + to +
                  "\r\nCall-ID: " + Header(req, "Call-ID") + "\r\nCSeq: " + Header(req, "CSeq") + "\r\n" + extra;
  if (!body.empty()) m += "Content-Type: application/sdp\r\n";
  return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace sippeermessages
