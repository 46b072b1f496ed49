// Lookups in the virtual file system and the file helpers that see its files
// beside disk files: existence and attribute tests, reading a whole file,
// the digest of an open file, and downloads through the web access.
//
// Paths are ANSI texts of at most MAX_PATH characters; a leading "qor:" (any
// case) is taken off where a path reaches the disk.
#pragma once
#include <plat/types.h>

struct QORVFSEntry;

// The virtual file table's entry for the location (looked up under its
// VirtualFileKey), or null.
QORVFSEntry* QORHSVFSFindEntry(const char* path);
BOOL QORHSVFSEntryExists(const char* path);
// Attributes: 0x85 for virtual files, the platform's for local paths, else -1.
DWORD GetFileAttributesExt(const char* path);
BOOL IsFSDirectory(const char* path);
// GetShortPathNameA of the path without "qor:"; a virtual file copies the path
// unchanged (at most cch bytes) and answers cch.
DWORD GetShortPathNameExt(const char* path, char* out, DWORD cch);

// Non-zero when the path names a file (not a folder): a virtual file, a web
// address that the web probe finds (no download), or an existing disk file.
BOOL QORFileExists(const char* path);

// Reads the whole file (disk file, "qor:" path or virtual file; never a
// download) into a new zero-filled heap block of its size + 516 bytes. 1 with
// the block and the size; 0 with a null block and size 0 when the file cannot
// be opened, its size cannot be read, no memory can be had for it or a read
// fails, or data is null.
BOOL ReadFileToHeap(const char* path, BYTE** data, DWORD* size);
// The same, where a web address is downloaded to the cache first (what page
// script asks to read by address).
BOOL ReadFileOrDownloadToHeap(const char* path, BYTE** data, DWORD* size);

// Downloads the address into the browser cache and gives the cache file's path
// (MAX_PATH characters). 0 when it failed or no web access is installed.
BOOL DownloadToCacheFile(const char* address, char* path);

// MD5 of an open file (a system or virtual file handle) from its current
// position to its end, as hex into buffer. 0 when a read fails.
BOOL MD5OfFile(HANDLE file, char* buffer);
