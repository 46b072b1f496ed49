// SMTP client: one plain-text message to one recipient over one
// connection, in the calling thread, with optional authentication (LOGIN,
// PLAIN, CRAM-MD5).
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

// 1 when the whole dialogue succeeded. server is "host" or "host:port"
// (port 25 by default); an empty user sends no AUTH. Sender, recipient and
// subject holding CR or LF fail before anything is sent.
BOOL QORSendEMail(const char* server, const char* user, const char* password, const char* sender,
                  const char* recipient, const char* subject, const char* body);
// A connected socket with 10 s time-outs, or INVALID_SOCKET.
SOCKET SMTPConnect(const char* server);
// The base64 of "user <hex HMAC-MD5(password, decoded challenge)>" (RFC
// 2195) in a new heap text, or null.
char* CRAMMD5Response(const char* password, const char* challenge, const char* user);
// Reads one reply into an 80-byte buffer: the lines of a multi-line reply
// ("nnn-") are read to the last one, which the buffer holds. 0 when a line
// fails to read (closed, error, 79 bytes without a line feed).
BOOL SMTPReadReply(SOCKET s, char* reply);
// The same over a byte source: readByte answers 1 with a byte, else 0.
BOOL SMTPReadReplyFrom(int (*readByte)(void* context, char* byte), void* context, char* reply);
// The body as SMTP DATA lines: every line ended by CR LF, a line starting
// with '.' doubled (dot-stuffing); CR and LF never stand alone.
void SMTPBodyLines(const char* body, void (*line)(const char* text, size_t length, void* context), void* context);
