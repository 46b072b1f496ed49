// The process clipboard (see plat/clipboard.h): one table of format blocks
// under a lock, and the thread that holds it open.
#include <plat/clipboard.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/thread.h>

#include <map>
#include <mutex>

namespace clipboard_impl {

// Holds one block per format for the whole process. The mutex covers single calls, while holder
// remembers which thread has the clipboard open between them. A thread must succeed in
// OpenClipboard before it can empty, set or get data, and CloseClipboard ends its turn but leaves
// the blocks in place.
struct Clipboard {
  std::mutex lock;
  DWORD holder = 0;  // the thread that has it open; 0 when closed
  HWND owner = nullptr;
  std::map<UINT, HANDLE> data;
};

Clipboard& Board() {
  static Clipboard* board = new Clipboard;  // outlives every thread's last call
  return *board;
}

// The caller must hold b.lock.
bool HeldByCaller(const Clipboard& b) { return b.holder != 0 && b.holder == GetCurrentThreadId(); }

void FreeAll(Clipboard& b) {
  for (auto& [format, block] : b.data) GlobalFree(block);
  b.data.clear();
}

}  // namespace clipboard_impl

using clipboard_impl::Board;
using clipboard_impl::HeldByCaller;

BOOL OpenClipboard(HWND owner) {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  const DWORD me = GetCurrentThreadId();
  // The holder may open again, which replaces the owner. Opens are not counted, so one close is
  // enough.
  if (b.holder != 0 && b.holder != me) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  b.holder = me;
  b.owner = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  if (!HeldByCaller(b)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  b.holder = 0;
  b.owner = nullptr;
  return TRUE;
}

BOOL EmptyClipboard() {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  if (!HeldByCaller(b)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  clipboard_impl::FreeAll(b);
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE data) {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  if (!HeldByCaller(b)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  if (format == 0 || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE& slot = b.data[format];
  // The table owns its blocks and frees a replaced one, but setting the same handle again must not
  // free the block it keeps.
  if (slot != nullptr && slot != data) GlobalFree(slot);
  slot = data;
  return data;
}

HANDLE GetClipboardData(UINT format) {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  if (!HeldByCaller(b)) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  const auto it = b.data.find(format);
  if (it == b.data.end()) {
    // Clearing the error lets a caller tell a missing format from a clipboard that is not open.
    SetLastError(0);
    return nullptr;
  }
  // The block still belongs to the table, so the caller must not free it.
  return it->second;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  auto& b = Board();
  std::lock_guard<std::mutex> g(b.lock);
  // Needs no open clipboard, only the lock.
  return b.data.count(format) != 0 ? TRUE : FALSE;
}
