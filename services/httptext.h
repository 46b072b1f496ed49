// Text routines over raw HTTP/1.x messages (single-byte, zero-terminated;
// header names matched without regard to case) and a probe that tells
// whether an http URL answers a GET with status 200.
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

struct URLComponents;

struct HTTPResponseHead {
  char version[20];  // the token after "HTTP/"
  int status;
  int contentLength;  // 0 when absent
};

enum HTTPRequestMethod {
  kHTTPMethodNone = 0,
  kHTTPMethodHead = 1,
  kHTTPMethodGet = 2,
  kHTTPMethodPost = 3,
  kHTTPMethodPut = 4,
  kHTTPMethodDelete = 5,
  kHTTPMethodOptions = 6,
  kHTTPMethodPatch = 7,
  kHTTPMethodTrace = 8,
};

// 1 when text holds ':'. Without one the text goes to destination and the
// default (when not 0) to *port; with one *port takes the number after it
// and destination the part before it (in place when they are one buffer).
BOOL SplitHostPort(char* text, char* destination, int* port, int defaultPort);
// "HTTP/<version> <status>"; version receives at most 64 characters and
// needs 65 bytes. 1 when the version was read.
BOOL ParseHTTPStatusLine(const char* text, char* version, int* status);
// Status line into the record (version cut to 19 characters), then the
// content length. 1 when the status line was read.
BOOL ParseHTTPResponseHead(const char* text, HTTPResponseHead* head);
// The number after the first "Content-Length" (any case, anywhere) that is
// followed by blanks and a colon. 1 when found.
BOOL FindContentLength(const char* text, int* length);
// The value of the first header name (any case) followed by blanks or tabs
// and a colon, up to the next CR LF, into value: at most valueSize bytes
// are written and the value is cut there; value is always terminated when
// valueSize leaves room (the caller passes valueSize + 1 bytes). 1 when found.
BOOL GetHTTPHeaderValue(const char* head, const char* name, char* value, size_t valueSize);
// The method kind of an HTTP/1.1 request line, else kHTTPMethodNone.
int GetHTTPRequestMethod(const char* text);
// Formats at most 4096 characters into buffer (4097 bytes) and deletes every
// tab; the length of the result.
int FormatHTTPText(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Deletes the tabs of text in place and sends it with one send; 1 unless
// the send failed.
BOOL SendHTTPText(SOCKET s, char* text);
// "<method> <path> HTTP/1.1\r\n<headers>\r\n\r\n" in a new heap text with every
// blank of the path as '_' and every tab deleted; null method leaves the
// text starting with the blank. Null when out of memory.
char* BuildHTTPRequest(const char* method, const char* path, const char* headerFormat, ...)
    __attribute__((format(printf, 3, 4)));
// 1 when the URL (at most 2048 characters) answers an HTTP/1.0 GET with 200.
BOOL HTTPURLExists(const char* url);
// Sends the probe GET for the URL's parts and reads the response head into
// buffer (capacity bytes, cut there). 1 when it was read without an error.
BOOL HTTPProbeGet(URLComponents* parts, SOCKET s, char* buffer, size_t capacity);
// Installs the web access of the file services: the probe above for
// QORFileExists of a web address, and downloads into the internet client's
// URL cache.
void InstallHTTPWebProbe();
