// Files with Windows semantics over POSIX: the CreateFile family, share modes
// between the handles of this process, attributes, folders, moves, copies and
// temporary files.
//
// Paths are Windows-1252 text in Windows or Linux form: '\' and '/' both
// separate, "X:" maps to the drive root ('/', rebased by a test hook), "." and
// ".." are resolved before the call. Names are compared exactly (Linux rule).
// File handles are kernel objects of the handle table (plat/handles.h) and are
// closed with CloseHandle.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u  // not a regular file or folder (pipe, socket, device)
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_OFFLINE 0x00001000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

// Only FileDispositionInfo: DeleteFile set removes the file when its handle
// closes (the name it was opened under), cleared keeps it; it allocates
// nothing, so a writer can drop its temporary file on an exhausted heap.
// Other classes fail with 87.
enum FILE_INFO_BY_HANDLE_CLASS { FileDispositionInfo = 4 };
struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size);
// Access 0 opens for queries only; GENERIC_EXECUTE needs read permission only.
// Write access to a read-only file fails with 5 even for root. Share modes are
// enforced between opens of this process (and the test hook's foreign holders);
// other processes are not seen. FILE_FLAG_SEQUENTIAL_SCAN becomes posix_fadvise;
// FILE_FLAG_DELETE_ON_CLOSE unlinks at the last close of the handle. New files
// get mode 0666 & ~umask; FILE_ATTRIBUTE_* bits given at creation are stored.
// A folder fails with 5. sa and tmpl are ignored.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE tmpl);
// Synchronous only (overlapped must be null, else 87); reading at the end
// returns TRUE with 0 bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped);
// Short writes are retried inside until done or an error.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, OVERLAPPED* overlapped);
// A negative result fails with 131 and returns INVALID_SET_FILE_POINTER.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
// Cuts or extends the file at the current position.
BOOL SetEndOfFile(HANDLE file);
// fsync.
BOOL FlushFileBuffers(HANDLE file);
// Creation time is the birth time where the file system keeps one, else the
// older of change and modification time.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
// Setting a creation time is accepted and ignored.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);
// FILE_TYPE_DISK for files opened here.
DWORD GetFileType(HANDLE file);

// DIRECTORY from the mode; READONLY means no owner write bit; HIDDEN for dot
// names or a stored bit; SYSTEM, ARCHIVE, TEMPORARY, OFFLINE and
// NOT_CONTENT_INDEXED are kept in the xattr "user.qorhs.attr" or, where the
// file system has none, in an in-process table. A file without a stored word
// reports ARCHIVE. A symbolic link reports the attributes of its target.
// Missing: INVALID_FILE_ATTRIBUTES with 2 or 3.
DWORD GetFileAttributesA(LPCSTR path);
// READONLY clears or sets the owner write bit; the other bits replace the
// stored word, so GetFileAttributes reads back what was set (NORMAL, or 0,
// stores an empty word and reads back as NORMAL). Differs from Windows only
// in what a dot name adds (HIDDEN) and where the word lives.
BOOL SetFileAttributesA(LPCSTR path, DWORD attributes);
BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// A read-only file or a folder fails with 5; an open without FILE_SHARE_DELETE with 32.
// A symbolic link is removed itself, never its target.
BOOL DeleteFileA(LPCSTR path);
// Target exists: 183. Across file systems a file is copied then deleted.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
// MOVEFILE_REPLACE_EXISTING replaces a file target (a read-only target fails with 5);
// a folder across file systems fails with 17.
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
// failIfExists with an existing target: 80. Copies data, mode and write time into a
// temporary file beside the target and renames it over the target, so a reader of
// the old target never sees it change. A read-only target fails with 5; a target
// open without write sharing with 32.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
// Exists: 183; parent missing: 3. sa is ignored.
BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES* sa);
// Not empty: 145; not a folder: 267; missing: 2. A symbolic link to a folder is removed
// itself (as Windows removes a junction).
BOOL RemoveDirectoryA(LPCSTR path);

// The Windows form of $TMPDIR or /tmp with a trailing backslash; returns the
// length, or the size needed (with the terminator) when the buffer is short.
DWORD GetTempPathA(DWORD size, LPSTR buffer);
// Name = first 3 characters of the prefix + upper-case hex + ".TMP". With unique 0
// the number is chosen and the empty file is created exclusively (collisions move
// on); otherwise nothing is created. Returns the number, 0 with the error on failure.
UINT GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR buffer);
