// FormatMessage for system texts: one English table of the numbers callers meet.
#include <plat/errors.h>
#include <plat/heap.h>

#include <cstring>

namespace {

// One table row. The tables must stay sorted by id without duplicates, because Lookup bisects
// them; a row out of place can hide itself or others. The texts are literals, so returned pointers
// stay valid and are not to be freed.
struct Text {
  DWORD id;
  const char* text;
};

// Win32 numbers, sorted.
constexpr Text kWin32[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {50, "The request is not supported.\r\n"},
    {53, "The network path was not found.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {110, "The system cannot open the device or file specified.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {121, "The semaphore timeout period has expired.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {128, "There are no child processes to wait for.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {193, "The file is not a valid application.\r\n"},
    {203, "The system could not find the environment option that was entered.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {231, "All pipe instances are busy.\r\n"},
    {232, "The pipe is being closed.\r\n"},
    {233, "No process is on the other end of the pipe.\r\n"},
    {234, "More data is available.\r\n"},
    {258, "The wait operation timed out.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {288, "Attempt to release mutex not owned by caller.\r\n"},
    {317, "The system cannot find message text for the requested message number.\r\n"},
    {535, "There is a process on the other end of the pipe.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1155, "No application is associated with the specified file for this operation.\r\n"},
    {1410, "Class already exists.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1814, "The specified resource name cannot be found in the image file.\r\n"},
    {1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
};

// HRESULTs that are not HRESULT_FROM_WIN32 values, sorted as unsigned numbers.
constexpr Text kHresults[] = {
    {0x8000000Au, "The data necessary to complete this operation is not yet available.\r\n"},
    {0x80004001u, "Not implemented.\r\n"},
    {0x80004002u, "No such interface supported.\r\n"},
    {0x80004003u, "Invalid pointer.\r\n"},
    {0x80004004u, "Operation aborted.\r\n"},
    {0x80004005u, "Unspecified error.\r\n"},
    {0x8000FFFFu, "Catastrophic failure.\r\n"},
    {0x80010106u, "Cannot change thread mode after it is set.\r\n"},
    {0x80010108u, "The object invoked has disconnected from its clients.\r\n"},
    {0x80020001u, "Unknown interface.\r\n"},
    {0x80020003u, "Member not found.\r\n"},
    {0x80020004u, "Parameter not found.\r\n"},
    {0x80020005u, "Type mismatch.\r\n"},
    {0x80020006u, "Unknown name.\r\n"},
    {0x80020007u, "No named arguments.\r\n"},
    {0x80020008u, "Bad variable type.\r\n"},
    {0x80020009u, "Exception occurred.\r\n"},
    {0x8002000Au, "Out of present range.\r\n"},
    {0x8002000Bu, "Invalid index.\r\n"},
    {0x8002000Du, "Memory is locked.\r\n"},
    {0x8002000Eu, "Invalid number of parameters.\r\n"},
    {0x8002000Fu, "Parameter not optional.\r\n"},
    {0x80020010u, "Invalid callee.\r\n"},
    {0x80040110u, "Class does not support aggregation (or class object is remote).\r\n"},
    {0x80040111u, "ClassFactory cannot supply requested class.\r\n"},
    {0x80040154u, "Class not registered.\r\n"},
    {0x800401F0u, "CoInitialize has not been called.\r\n"},
};

// Finds the first row whose id is not below the one asked for, then checks that it matches.
// Returns null when there is none.
const char* Lookup(const Text* table, size_t n, DWORD id) {
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    // Rows before lo are below id and rows from hi on are not. Looking for 0x80004001 among the 27
    // rows of kHresults, mid runs 13, 6, 3, 1, 0 and lo stops at row 1.
    if (table[mid].id < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals n when id is above the last row, so the bound is tested before the row is read. For
  // Win32 number 7 the search stops at the row for 8, and the comparison turns that into null.
  return (lo < n && table[lo].id == id) ? table[lo].text : nullptr;
}

// Finds the text and checks the flags; null with the last error set on failure.
const char* Resolve(DWORD flags, DWORD id) {
  // System texts are the one source offered. Asking for a string or module source is refused even
  // when the system flag is set too.
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* t = plat::SystemMessageText(id);
  // The last error is touched only on failure, so a caller's earlier value survives a successful
  // lookup.
  if (!t) SetLastError(ERROR_MR_MID_NOT_FOUND);
  return t;
}

// Copies the text out as char or WCHAR. size and the result count characters, not bytes, and the
// result leaves out the terminator. 0 means failure, with the last error set.
template <class Ch>
DWORD Deliver(DWORD flags, const char* text, Ch* buffer, DWORD size) {
  // "Access is denied." with its line break is 19 characters, so a caller's buffer needs a size of
  // at least 20.
  const DWORD len = static_cast<DWORD>(std::strlen(text));
  Ch* out;
  // In this mode buffer is really the address of a pointer, passed under the type of a text
  // buffer. The new block's address is stored there, and the caller owns the block and releases it
  // with LocalFree.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (!buffer) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    // Here size is a minimum, not a limit: for a text of 19 characters, size 0 allocates 20 and
    // size 64 allocates 64.
    DWORD n = len + 1 > size ? len + 1 : size;
    out = static_cast<Ch*>(LocalAlloc(LMEM_FIXED, n * sizeof(Ch)));
    if (!out) return 0;  // LocalAlloc set 8
    *reinterpret_cast<Ch**>(buffer) = out;
  } else {
    // Checked before copying, so a short buffer is left untouched and never gets a cut text.
    if (!buffer || size < len + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  // The step through unsigned char prevents sign extension where char is signed: a byte 0xE9 would
  // otherwise widen to 0xFFE9 instead of 0x00E9.
  for (DWORD i = 0; i < len; ++i) out[i] = static_cast<Ch>(static_cast<unsigned char>(text[i]));
  out[len] = 0;
  return len;
}

}  // namespace

namespace plat {
// Accepts both plain Win32 numbers and HRESULTs. Returns null for an unknown number and does not
// set the last error; Resolve does that.
const char* SystemMessageText(DWORD id) {
  // Searched with the full value, before id is reduced below.
  if (const char* t = Lookup(kHresults, sizeof kHresults / sizeof kHresults[0], id)) return t;
  // 0x80070005 becomes 5 and yields "Access is denied." Other HRESULTs keep their high bits, so
  // they match nothing in the Win32 table.
  if ((id & 0xFFFF0000u) == 0x80070000u) id &= 0xFFFFu;  // HRESULT_FROM_WIN32
  return Lookup(kWin32, sizeof kWin32 / sizeof kWin32[0], id);
}
}  // namespace plat

// The source, language and argument list are ignored: the text is English whatever language is
// asked for, and no inserts are filled in.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPSTR buffer, DWORD size, va_list*) {
  const char* t = Resolve(flags, messageId);
  return t ? Deliver(flags, t, buffer, size) : 0;
}

// Differs from FormatMessageA only in the buffer type, which makes Deliver widen each byte to a
// WCHAR. size counts WCHARs.
DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, va_list*) {
  const char* t = Resolve(flags, messageId);
  return t ? Deliver(flags, t, buffer, size) : 0;
}
