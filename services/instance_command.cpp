// Instance commands over a named file mapping (see instance_command.h).
#include "services/instance_command.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/msgloop.h"

#include <plat/bus.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/mapping.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// 21 attempts with a pause before each but the first make 20 pauses of 500 ms, so a name that
// stays taken costs about 10 seconds.
constexpr int kMappingAttempts = 21;
constexpr DWORD kMappingDelayMs = 500;
constexpr DWORD kWaitSliceMs = 10;
constexpr char kSectionOwner[] = "QORHSInstanceSendCommand::ES";

// The handle is kept as an integer so that it can be set and read atomically from different
// threads; it is 0 until a window is set.
std::atomic<uintptr_t> g_senderWindow {0};

// Enter and Leave must arrive at the same name, so both build it here. It holds the process id, so
// the section orders callers of one process and not of different ones. Process 0x1A2B gives
// "00001A2B" in the middle. A backslash has a special meaning in object names and is replaced.
std::string SectionName() {
  char name[128];
  std::snprintf(name, sizeof name, "QORHS.EXCLUSIVESECTION.%08X.%s", static_cast<unsigned>(GetCurrentProcessId()),
                kSectionOwner);
  std::string s = name;
  std::replace(s.begin(), s.end(), '\\', '-');
  return s;
}

// Turns null into an empty text, since neither a %s nor a std::string may be given null.
const char* Shown(const char* s) { return s != nullptr ? s : ""; }

void WriteWord(unsigned char* p, DWORD v) { std::memcpy(p, &v, 4); }

// Zero-terminated text in a field of `field` bytes, cut to fit.
void WriteField(unsigned char* p, size_t field, const std::string& text) {
  // field must be at least 1, or field - 1 would wrap. A field of 8 takes "1234567" of
  // "1234567890" and a zero; the rest is cleared so that no earlier bytes remain behind a short
  // text.
  size_t n = std::min(text.size(), field - 1);
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, field - n);
}

// The mapping's state word, read and written as a shared 32-bit word.
DWORD LoadState(volatile unsigned char* block) {
  return __atomic_load_n(reinterpret_cast<volatile DWORD*>(block + offsetof(QORHSCommandHeader, state)),
                         __ATOMIC_ACQUIRE);
}
// The release pairs with the acquire in LoadState: a process that sees the new state also sees the
// result and payload written before it.
void StoreState(unsigned char* block, DWORD v) {
  __atomic_store_n(reinterpret_cast<DWORD*>(block + offsetof(QORHSCommandHeader, state)), v, __ATOMIC_RELEASE);
}

}  // namespace

// The static passes the name to the bus once, at the first call; later calls return the same id.
UINT InstanceNotifyMessage() {
  // Other instances announce their commands through the desktop bus.
  static const UINT id = plat::bus::AcceptMessage(kInstanceNotifyMessageName);
  return id;
}

// Sender and receiver meet only through this name, so both must build it here from the same id. A
// null id gives the bare prefix.
std::string InstanceMappingName(const char* id) { return std::string("Local\\QORHS.") + Shown(id); }

void SetInstanceCommandSenderWindow(HWND window) { g_senderWindow = reinterpret_cast<uintptr_t>(window); }

HANDLE CreateFileMappingExt(const char* name, DWORD size) {
  HANDLE h = nullptr;
  DWORD error = 0;
  for (int i = 1; i <= kMappingAttempts; ++i) {
    if (i > 1) Sleep(kMappingDelayMs);
    // For a name that exists already this returns a valid handle to the old object and reports it
    // only through the last error, so the error is fetched at once, before logging can change it.
    h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    error = GetLastError();
    if (h != nullptr && error != ERROR_ALREADY_EXISTS) return h;
    LogPrint("CreateFileMappingExt: Name: \"%s\" - Return - Error %d", Shown(name), static_cast<int>(error));
    if (h != nullptr) {
      // Keeping this handle would hold the old object alive, and the name would not become free
      // for the next attempt.
      CloseHandle(h);
      // Tells the caller that the name was taken, whereas null means that nothing could be
      // created.
      h = INVALID_HANDLE_VALUE;
    }
    LogPrint("CreateFileMappingExt: Name: \"%s\" - Failed (%d) - Retrying in %d ms", Shown(name),
             static_cast<int>(error), static_cast<int>(kMappingDelayMs));
  }
  // Closing and logging may have changed the last error; QORHSInstanceSendCommand reads it right
  // after this call.
  SetLastError(error);
  return h;
}

// On success the caller holds the section. It must call LeaveInstanceExclusiveSection and then
// close the returned handle itself; null means that the section was not entered.
HANDLE EnterInstanceExclusiveSection() {
  // Auto-reset and signalled when first made: the first caller passes.
  HANDLE event = CreateEventA(nullptr, FALSE, TRUE, SectionName().c_str());
  if (event == nullptr) return nullptr;
  HANDLE wait = event;
  // The event is auto-reset, so a wait that succeeds also takes the signal and later callers block
  // until Leave sets it again.
  WaitForHandleExt(&wait, INFINITE, nullptr, QORWAIT_ALLINPUT);
  return event;
}

// Opens the event by name with a handle of its own and closes only that one. Setting it lets a
// single waiter through. FALSE when no event of this name exists any more.
BOOL LeaveInstanceExclusiveSection() {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, SectionName().c_str());
  if (event == nullptr) return FALSE;
  SetEvent(event);
  CloseHandle(event);
  return TRUE;
}

// Puts header and payload into a new mapping, notifies target and, with QORHSIC_WAIT, polls the
// state word for the answer. buffer serves both ways: on success its n bytes are overwritten from
// the block, so an answer cannot be longer than the payload sent. The returned header is a heap
// copy that the caller frees; null stands for failure.
QORHSCommandHeader* QORHSInstanceSendCommand(const char* targetId, int length, HWND target, LONG command, char* buffer,
                                             DWORD timeoutMs, DWORD flags) {
  const std::string name = InstanceMappingName(targetId);
  size_t n = 0;
  // A negative length means zero-terminated text: "hello" with -1 gives 5. Without a buffer, a
  // given length still reserves that much payload.
  if (length >= 0) {
    n = static_cast<size_t>(length);
  } else if (buffer != nullptr) {
    n = std::strlen(buffer);
  }
  // The payload is logged as text only up to its own length.
  const std::string shown = buffer != nullptr ? std::string(buffer, strnlen(buffer, n)) : std::string();
  HANDLE section = EnterInstanceExclusiveSection();
  if (section == nullptr) {
    LogPrint("QORHSInstanceSendCommand: [FAILED] - Concurrent call - QORHSID: \"%s\" - Id: %d, Msg: \"%s\"",
             name.c_str(), static_cast<int>(command), shown.c_str());
    return nullptr;
  }
  LogPrint("QORHSInstanceSendCommand: [ENTER] QORHSID: \"%s\" - Id: %d, Msg: \"%s\"", name.c_str(),
           static_cast<int>(command), shown.c_str());

  QORHSCommandHeader* copy = nullptr;
  bool done = false;
  // The extra byte stays zero, as a new mapping is zero-filled, and so terminates the payload for
  // the receiver.
  const size_t total = n + kInstanceCommandHeaderSize + 1;
  // The mapping size is passed as 32 bits; a larger total is refused here, since the cast would
  // cut it.
  HANDLE mapping = total <= 0xFFFFFFFFu ? CreateFileMappingExt(name.c_str(), static_cast<DWORD>(total)) : nullptr;
  DWORD savedError = GetLastError();
  if (mapping == nullptr || mapping == INVALID_HANDLE_VALUE || savedError == ERROR_ALREADY_EXISTS) {
    LogPrint("QORHSInstanceSendCommand: [FAILED] CreateFileMapping failed, QORHSID: \"%s\" - LastError: %d",
             name.c_str(), static_cast<int>(savedError));
    // CreateFileMappingExt has already closed the handle of a name that was taken, so nothing is
    // left to close.
    mapping = nullptr;
  } else {
    // Allocated before anything is sent, so that a lack of memory cannot lose an answer already
    // given.
    copy = static_cast<QORHSCommandHeader*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORHSCommandHeader)));
    auto* block = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, total));
    if (copy == nullptr || block == nullptr) {
      LogPrint("QORHSInstanceSendCommand: [FAILED] MapViewOfFile failed, QORHSID: \"%s\" - LastError: %d",
               name.c_str(), static_cast<int>(GetLastError()));
    } else {
      *copy = QORHSCommandHeader {3, 7, 132, static_cast<DWORD>(g_senderWindow.load()), QORHSMR_STATE_WRITTEN, 0};
      // Header and payload must be complete before the notification, because the receiver may open
      // the mapping as soon as it gets the message.
      std::memcpy(block, copy, sizeof *copy);
      if (buffer != nullptr) std::memcpy(block + kInstanceCommandHeaderSize, buffer, n);
      LogPrint("QORHSInstanceSendCommand: [SEND] QORHSID: \"%s\" - Id: %d, Msg: \"%s\"", name.c_str(),
               static_cast<int>(command), shown.c_str());
      // Carries the block size and the command id; the payload travels only in the mapping.
      if (!SendNotifyMessageA(target, InstanceNotifyMessage(), static_cast<WPARAM>(total),
                              static_cast<LPARAM>(command))) {
        LogPrint("QORHSInstanceSendCommand: [FAILED] SendNotifyMessage failed, QORHSID: \"%s\" - LastError: %d",
                 name.c_str(), static_cast<int>(GetLastError()));
      } else {
        if (flags & QORHSIC_WAIT) {
          const DWORD start = GetTickCount();
          DWORD state = LoadState(block);
          // Looks again after each slice of 10 ms. A receiver that rejects the block leaves the
          // state as it was, so only timeoutMs ends the wait then.
          while (state != QORHSMR_STATE_DONE && GetElapsedTicks(start) <= timeoutMs) {
            SleepPumpMessages(kWaitSliceMs);
            state = LoadState(block);
          }
        } else {
          // Without QORHSIC_WAIT the sender marks the block done itself and takes the common path
          // below; success then means handed over, not answered.
          StoreState(block, QORHSMR_STATE_DONE);
        }
        const DWORD state = LoadState(block);
        if (state == QORHSMR_STATE_DONE) {
          std::memcpy(copy, block, sizeof *copy);
          // Exactly n bytes and no terminator are copied, so a caller that reads the answer as
          // text needs a zero of its own behind them.
          if (buffer != nullptr) std::memcpy(buffer, block + kInstanceCommandHeaderSize, n);
          done = true;
          LogPrint("QORHSInstanceSendCommand: [OK] QORHSID: \"%s\" - Target QORHS Returned: %d", name.c_str(),
                   static_cast<int>(copy->result));
        } else {
          LogPrint("QORHSInstanceSendCommand: [FAILED] QORHSID: \"%s\" - Return State is not QORHSMR_STATE_DONE - "
                   "LastError: %d",
                   name.c_str(), static_cast<int>(savedError));
        }
      }
      UnmapViewOfFile(block);
    }
    // With view and handle gone the name disappears, unless the receiver still has the mapping
    // open; in that case the next CreateFileMappingExt has to retry.
    CloseHandle(mapping);
  }
  // Leave finds the event by name, so it must run while the handle from Enter still keeps the
  // event alive.
  LeaveInstanceExclusiveSection();
  CloseHandle(section);
  // Frees the copy on every failed path after its allocation, so a caller that gets null has
  // nothing to release.
  if (!done && copy != nullptr) {
    HeapFree(GetProcessHeap(), 0, copy);
    copy = nullptr;
  }
  return copy;
}

// Runs one command on a mapped block: state to WORKING, answer into the block, result, then state
// to DONE. The result stays 2 unless a branch handles the command, which also covers negative ids
// that match no known command.
LONG ServeInstanceCommandBlock(unsigned char* block, size_t size, LONG command, InstanceCommandTarget* target) {
  // A block too small for the header is left untouched, its state included.
  if (block == nullptr || size < kInstanceCommandHeaderSize) return 0;
  unsigned char* payload = block + kInstanceCommandHeaderSize;
  const size_t room = size - kInstanceCommandHeaderSize;
  StoreState(block, QORHSMR_STATE_WORKING);
  LONG result = 2;
  WriteWord(block + offsetof(QORHSCommandHeader, result), static_cast<DWORD>(result));
  // The sender's text: up to its terminator, never past the block.
  auto text = [&] {
    return std::string(reinterpret_cast<const char*>(payload),
                       strnlen(reinterpret_cast<const char*>(payload), room));
  };
  if (command == QORHSMC_GETINFO) {
    // The field offsets count from the start of the block, header included, so the whole size is
    // compared. The sender must have reserved this room in advance; a smaller block keeps result
    // 2.
    if (size >= kInfoBlockSize) {
      InstanceInfo info;
      if (target != nullptr) target->GetInfo(&info);
      WriteWord(block + kInfoAppId, info.appId);
      WriteField(block + kInfoAppName, kInfoAppNameSize, info.name);
      WriteField(block + kInfoVersion, kInfoVersionSize, info.version);
      WriteField(block + kInfoVersionName, kInfoVersionNameSize, info.versionName);
      WriteWord(block + kInfoPublisherId, info.publisherId);
      WriteWord(block + kInfoLoaderMode, info.loaderMode);
      WriteWord(block + kInfoSignatureWord, info.signatureWord);
      WriteField(block + kInfoContainerVersion, kInfoContainerVersionSize, "3.7.132");
      WriteField(block + kInfoExecutable, kInfoExecutableSize, info.executable);
      WriteField(block + kInfoPlatformVersion, kInfoPlatformVersionSize, "2.5.0");
      result = 0;
    } else {
      LogPrint("QORHSInstanceReceiveCommand: [FAILED] GETINFO needs %d bytes, the block has %d",
               static_cast<int>(kInfoBlockSize), static_cast<int>(size));
    }
  } else if (command == QORHSMC_QORHSINSTANCEMSG) {
    LONG value = 0;
    // Only the number goes back; the payload stays as the sender wrote it.
    if (target != nullptr && target->InstanceMessage(text(), &value)) {
      result = value;
    } else {
      LogPrint("QORHSInstanceReceiveCommand: [FAILED] Invalid Container - Id: %d", static_cast<int>(command));
    }
  } else if (command >= 0) {
    bool isText = false;
    std::string reply;
    LONG value = 0;
    // text() copies the payload into a string of its own, so clearing the payload afterwards does
    // not touch what the target was given.
    if (target != nullptr && target->UserMessage(command, text(), &isText, &reply, &value)) {
      // Cleared and answered within the block only, whatever it was announced as.
      std::memset(payload, 0, room);
      if (isText) {
        // A longer reply is cut to the room. Payload "hello" gives a room of 6; the reply "ok"
        // leaves four zeros behind it, of which the sender copies three.
        std::memcpy(payload, reply.data(), std::min(reply.size(), room));
        result = 0;
      } else {
        // A numeric answer travels in the header's result, and the payload stays all zeros.
        result = value;
      }
    } else {
      // Not delivered: the block is done with result 2, which tells the
      // sender at once that no script took the command; the payload is
      // cleared so that the sender's own text never reads as an answer.
      std::memset(payload, 0, room);
      LogPrint("QORHSInstanceReceiveCommand: [FAILED] Invalid Container - Id: %d", static_cast<int>(command));
    }
  }
  WriteWord(block + offsetof(QORHSCommandHeader, result), static_cast<DWORD>(result));
  // Must come last: once the sender sees DONE it copies the block, so a result written later could
  // be missed.
  StoreState(block, QORHSMR_STATE_DONE);
  return result;
}

// The receiving end of QORHSInstanceSendCommand, to be called with the two parameters of the
// notification. TRUE says that the block was mapped and passed on, not that the command succeeded;
// the result itself goes back through the block.
BOOL ReceiveInstanceCommand(const char* ownId, WPARAM announcedSize, LPARAM command, InstanceCommandTarget* target) {
  const std::string name = InstanceMappingName(ownId);
  const LONG id = static_cast<LONG>(command);
  LogPrint("QORHSInstanceReceiveCommand: [ENTER] QORHSID: \"%s\" - Id: %d - Size: %u", name.c_str(),
           static_cast<int>(id), static_cast<unsigned>(announcedSize));
  HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
  if (mapping == nullptr) {
    LogPrint("QORHSInstanceReceiveCommand: [FAILED] PRE 1.4.5 Message - QORHSID: \"%s\" - LastError: %d",
             name.c_str(), static_cast<int>(GetLastError()));
    // Without the mapping the payload cannot be read any more, so the target learns only the
    // command id. This happens when the sender has closed the mapping before the message was
    // handled.
    if (target != nullptr) target->LateMessage(id);
    return FALSE;
  }
  // The whole object is mapped; the block served is the smaller of what was
  // announced and what the mapping really holds.
  auto* block = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (block == nullptr) {
    LogPrint("QORHSInstanceReceiveCommand: [FAILED] MapViewOfFile failed, QORHSID: \"%s\" - LastError: %d",
             name.c_str(), static_cast<int>(GetLastError()));
    CloseHandle(mapping);
    return FALSE;
  }
  MEMORY_BASIC_INFORMATION mbi {};
  // If the query fails the size becomes 0, and ServeInstanceCommandBlock then rejects the block
  // without touching it.
  size_t real = VirtualQuery(block, &mbi, sizeof mbi) == sizeof mbi ? mbi.RegionSize : 0;
  // An announced 5000 over a region of 4096 is served as 4096, so a wrong announcement cannot lead
  // past the view.
  size_t size = std::min(static_cast<size_t>(announcedSize), real);
  LONG result = ServeInstanceCommandBlock(block, size, id, target);
  LogPrint("QORHSInstanceReceiveCommand: [LEAVE] Id: %d, QORHSID: \"%s\" - Return Code: %d", static_cast<int>(id),
           name.c_str(), static_cast<int>(result));
  UnmapViewOfFile(block);
  // While this handle is open the name stays taken, even after the sender has closed its own, so
  // it is released as soon as the block is served.
  CloseHandle(mapping);
  return TRUE;
}
