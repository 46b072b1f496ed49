// Instance commands over a named file mapping.
//
// The sender writes a 24-byte header and the command text into a mapping
// named after the target instance, announces it to the target's main window
// with the registered message CMSG_QORHSNOTIFY (wParam the mapping size,
// lParam the command id) and may wait until the target marks the block done.
// The receiver acts on the block in place and writes its result (and for
// some commands a reply text) back.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <cstddef>
#include <string>

inline constexpr char kInstanceNotifyMessageName[] = "CMSG_QORHSNOTIFY";

// The command block header, little-endian 32-bit words.
struct QORHSCommandHeader {
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD senderWindow;
  DWORD state;
  DWORD result;
};
static_assert(sizeof(QORHSCommandHeader) == 24, "the command block header is 24 bytes");
inline constexpr size_t kInstanceCommandHeaderSize = sizeof(QORHSCommandHeader);

inline constexpr DWORD QORHSMR_STATE_WRITTEN = 0;
inline constexpr DWORD QORHSMR_STATE_WORKING = 1;
inline constexpr DWORD QORHSMR_STATE_DONE = 2;

inline constexpr LONG QORHSMC_GETINFO = -1;
inline constexpr LONG QORHSMC_QORHSINSTANCEMSG = -2;

// Flag of QORHSInstanceSendCommand: wait for the receiver.
inline constexpr DWORD QORHSIC_WAIT = 1;

// GETINFO block: offsets from the start of the mapping.
inline constexpr size_t kInfoAppId = 24;
inline constexpr size_t kInfoAppName = 28, kInfoAppNameSize = 1025;
inline constexpr size_t kInfoVersion = 1053, kInfoVersionSize = 513;
inline constexpr size_t kInfoVersionName = 1566, kInfoVersionNameSize = 514;
inline constexpr size_t kInfoPublisherId = 2080;
inline constexpr size_t kInfoLoaderMode = 2084;
inline constexpr size_t kInfoSignatureWord = 2088;
inline constexpr size_t kInfoContainerVersion = 2092, kInfoContainerVersionSize = 65;
inline constexpr size_t kInfoExecutable = 2157, kInfoExecutableSize = 261;
inline constexpr size_t kInfoPlatformVersion = 2418, kInfoPlatformVersionSize = 6;
// The smallest mapping a GETINFO answer fits in; callers map 2460 bytes.
inline constexpr size_t kInfoBlockSize = 2424;

// The registered id of CMSG_QORHSNOTIFY in this process.
UINT InstanceNotifyMessage();

// A new page-file-backed read-write mapping of size bytes under name. A name
// that exists already, or a failed creation, is retried: at most 21 attempts,
// 500 ms apart, each failure logged. After the last attempt: null when
// creation failed, INVALID_HANDLE_VALUE when the name stayed in use (its
// handle closed), last error kept.
HANDLE CreateFileMappingExt(const char* name, DWORD size);

// The per-process exclusive section of the sender: waits (dispatching
// messages) until the process-wide event is signalled. The event handle, or
// null when it could not be made.
HANDLE EnterInstanceExclusiveSection();
// 1 after signalling the event, 0 when it could not be opened.
BOOL LeaveInstanceExclusiveSection();

// Sends command to the instance targetId through its main window target.
// length -1 means the text length of buffer (0 without buffer); buffer (may
// be null) supplies the n payload bytes and receives n bytes back. With
// QORHSIC_WAIT the call waits up to timeoutMs for the receiver; without it the
// block is marked done at once. A HeapAlloc'd copy of the header as it was when
// done (free it with HeapFree), or null on failure, a command the receiver
// left unserved included. Calls of one process are serialised.
QORHSCommandHeader* QORHSInstanceSendCommand(const char* targetId, int length, HWND target, LONG command, char* buffer,
                                             DWORD timeoutMs, DWORD flags);

// The sender window written into the header (the main container window).
void SetInstanceCommandSenderWindow(HWND window);

// What the receiving instance supplies for the commands.
struct InstanceInfo {
  DWORD appId = 0;
  std::string name;
  std::string version;
  std::string versionName;
  DWORD publisherId = 0;
  DWORD loaderMode = 0;
  DWORD signatureWord = 0;
  std::string executable;
};

// Script calls answer true when delivered (a live container took them).
class InstanceCommandTarget {
 public:
  virtual ~InstanceCommandTarget() = default;
  virtual void GetInfo(InstanceInfo* info) = 0;
  // QOROnQORHSInstanceMsg(text): *result its value as an integer.
  virtual bool InstanceMessage(const std::string& text, LONG* result) = 0;
  // QOROnQORHSMessage(id, text): a string value goes to *reply (isText set),
  // any other value to *result.
  virtual bool UserMessage(LONG id, const std::string& text, bool* isText, std::string* reply, LONG* result) = 0;
  // The block is gone: QOROnQORHSMessage(id, "") delivered asynchronously.
  virtual void LateMessage(LONG id) = 0;
};

// Acts on a command block of size bytes in place; never reads or writes
// outside [block, block + size). Blocks shorter than the header are left
// untouched. A command no live container took is done with result 2 and the
// payload as sent. The receiver's result word.
LONG ServeInstanceCommandBlock(unsigned char* block, size_t size, LONG command, InstanceCommandTarget* target);

// The receiving side of CMSG_QORHSNOTIFY for the instance ownId: opens the
// mapping named after it and serves the block, bounded by the mapping's real
// size whatever announcedSize says. FALSE when the mapping could not be opened
// (the command is then delivered late, with an empty text).
BOOL ReceiveInstanceCommand(const char* ownId, WPARAM announcedSize, LPARAM command, InstanceCommandTarget* target);

// "Local\QORHS.<id>".
std::string InstanceMappingName(const char* id);
