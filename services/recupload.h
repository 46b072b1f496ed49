// Call-recording upload: a small HTTP/1.1-style server that stores uploaded
// recordings below the application folder (two-step POST, HEAD for the
// stored size) and a client that watches a folder for finished "*.wav"
// recordings and uploads them one at a time, deleting each confirmed one.
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

#include <memory>
#include <string>
#include <vector>

constexpr int kRecServerDefaultPort = 3261;

// What the server reports and where it stores: the application folder, the
// peers allowed to connect (IPv4, network order; empty: any) and the sink of
// the script events, called on the server's threads.
struct RecServerHost {
  std::string folder;
  std::vector<DWORD> allowedPeers;
  void (*event)(const char* function, const std::vector<std::string>& args, void* context) = nullptr;
  void* context = nullptr;
};

struct RecServerRecord;
// Listens on the port (any address) and starts the accept loop; null when the
// socket cannot be made, bound or listened on. "QOROnSIPRecordServerStarted"
// goes out with the host's addresses.
std::shared_ptr<RecServerRecord> QORHSRECServerInitialize(int port, const RecServerHost& host);
// The port listened on.
int QORHSRECServerPort(const std::shared_ptr<RecServerRecord>& server);
// Closes the listening socket; the accept loop then ends by itself. Uploads
// under way go on.
void QORHSRECServerClose(const std::shared_ptr<RecServerRecord>& server);
// Accept loops still running (tests and shutdown).
unsigned QORHSRECServerRunning();

// The target of a request path below the application folder's
// "RECORD-SERVER" ('_' read as a blank), or false for a path that would
// leave it: "..", a drive, a root or network prefix.
bool RecServerTargetPath(const std::string& folder, const std::string& requestPath, std::string* target);
// The request's header map: names as written, the first value of a
// repeated name wins, values without surrounding blanks and tabs.
std::vector<std::pair<std::string, std::string>> ParseRequestHeaders(const char* text);

// A TCP socket with TCP_NODELAY and 30 s time-outs, or INVALID_SOCKET.
SOCKET CreateTCPSocketHandle();

// Upload outcome of the client, written to the log after every upload.
enum RecUploadStatus {
  kRecUploadDone = 0,
  kRecUploadNoAddress = 1,
  kRecUploadNoSocket = 2,
  kRecUploadNoConnection = 3,
  kRecUploadNoSize = 4,
  kRecUploadRequestNotSent = 5,
  kRecUploadNoFirstResponse = 6,
  kRecUploadFirstNotHTTP = 7,
  kRecUploadFirstNot200 = 8,
  kRecUploadNotOpened = 9,
  kRecUploadContentNotSent = 10,
  kRecUploadNoSecondResponse = 11,
  kRecUploadSecondNotHTTP = 12,
  kRecUploadSecondNot200 = 13,
};

// Uploads one file to the server ("host:port") and deletes it when the
// server confirms; the status of the table above.
int QORHSRECClientUploadFile(const char* server, const char* path, DWORD* error);

// Starts watching the folder (the one monitor of the process: a running one
// ends after its current pass); the server gets ":3261" when it names no port.
BOOL QORHSRECClientStart(const char* folder, const char* server);
// Stops the monitor after its current pass; false when none ran.
BOOL QORHSRECClientStop();
// The server address of the current monitor ("" when none).
std::string QORHSRECClientServer();
// Monitor threads still running (tests and shutdown).
unsigned QORHSRECClientRunning();
// Paths whose upload is under way.
bool RecUploadListHas(const std::string& path);
