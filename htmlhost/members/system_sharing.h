// System members of the QORHS object that coordinate pages, threads and
// instances: messages to other instances, named event objects, named
// profilers, and the call-recording service (server, folder client and the
// recording-name filter).
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The instance-messaging channel of this process: sends a message of a type
// with a text (UTF-8) to the instance with the id; the reply address names
// the callback for the answer (cookie in the high 32 bits, window in the low
// ones). Results: 0 sent, 1 no such instance, 2 not prepared, 4 writing
// failed, 5 reading failed, 6 no data, other values other failures.
using QORInstanceSendProc = LONG (*)(const char* target, const char* type, const char* text, uint64_t replyAddress);
// Installs the channel (null: this process has none); answers the previous one.
QORInstanceSendProc QORSetInstanceChannel(QORInstanceSendProc send);

// Installs the members (events, profilers, messages, recording service).
void QORInstallSystemSharingMembers();

// Names the process profiler "QORHS.PROFILER.<pid>.QORHS" as a profiler
// handle object, so that script's QORCreateProfiler("QORHS") reaches it;
// false while start-up has made none. The release lets the name go.
bool QORRegisterProcessProfiler();
void QORReleaseProcessProfiler();

// The process's record server and record client (tests and diagnostics).
bool QORRecordServerRunning();
// The port the record server listens on (0 when none).
WORD QORRecordServerPort();
// The server address of the current record client ("" when none), and
// whether its thread runs.
std::string QORRecordClientAddress();
bool QORRecordClientThreadRunning();
// The peers (IPv4, network order) the record server accepts from its next
// start on; empty: any.
void QORSetRecordServerPeers(const std::vector<DWORD>& peers);
// Stops the record server and client (process end and tests).
void QORStopRecordService();
