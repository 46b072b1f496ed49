// Extracting packages: the walk over a package's items (extract.cpp), the
// item writer that puts one item on disk, into the virtual file table or into
// the package's extracted-content buffer (extract_item.cpp), the path policy
// (extract_paths.h), and mounting a package as the virtual file system.
//
// Item paths from a package never leave the folder they are extracted to: a
// relative item path with a ".." component or a drive, stream or network
// form is refused; the only absolute destination is the folder named by an
// unpacked item with the "absolute" word.
#pragma once
#include <plat/types.h>

struct QORPackageFile;
class QORVFSTable;

// ---- Options ----

constexpr DWORD QORPKG_OPT_EXECUTE = 0x1;
constexpr DWORD QORPKG_OPT_ROOT = 0x2;
constexpr DWORD QORPKG_OPT_RAWVFS = 0x8;
constexpr DWORD QORPKG_OPT_FILE = 0x10;
constexpr DWORD QORPKG_OPT_ENCRYPT = 0x20;
constexpr DWORD QORPKG_OPT_COMPRESS = 0x40;
constexpr DWORD QORPKG_OPT_RECURSIVE = 0x80;
constexpr DWORD QORPKG_OPT_KEYTEXT = 0x80000000u;  // the password is a key text already (nested walks)

// The words "execute", "root", "rawvfs", "file", "encrypt", "compress" and
// "recursive" of the text as bits (each word's first occurrence as a list item).
DWORD ParsePackageOptions(const char* text);
// "ansi" 1, "utf-8" 2, "utf-16" 4.
DWORD ParseTextEncodingOptions(const char* text);

// ---- Result codes ----

constexpr LONG QORPKG_EXTRACT_ERROR_NOERROR = 0;
constexpr LONG QORPKG_EXTRACT_ERROR_OPENTAG = 1;
constexpr LONG QORPKG_EXTRACT_ERROR_CLOSETAG = 2;
constexpr LONG QORPKG_EXTRACT_ERROR_RELATIVEPATH = 3;
constexpr LONG QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES = 4;
constexpr LONG QORPKG_EXTRACT_ERROR_CREATEFOLDER = 5;
constexpr LONG QORPKG_EXTRACT_ERROR_CONTENTLENGTH = 6;
constexpr LONG QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY = 7;
constexpr LONG QORPKG_EXTRACT_ERROR_READDATA = 8;
constexpr LONG QORPKG_EXTRACT_ERROR_PREPAREDATA = 9;
constexpr LONG QORPKG_EXTRACT_ERROR_SKIPDATA = 10;
constexpr LONG QORPKG_EXTRACT_ERROR_WRITEDATA = 11;
constexpr LONG QORPKG_EXTRACT_ERROR_LOCATEREFERENCE = 12;
constexpr LONG QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA = 13;
constexpr LONG QORPKG_EXTRACT_ERROR_READREFERENCEDATA = 14;
constexpr LONG QORPKG_EXTRACT_ERROR_PARSEREFERENCE = 15;
constexpr LONG QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE = 16;
constexpr LONG QORPKG_EXTRACT_ERROR_INVALIDFILE = 17;
constexpr LONG QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE = 18;
constexpr LONG QORPKG_EXTRACT_ERROR_CREATEFILE = 19;
constexpr LONG kExtractNotSelected = 20;  // the item was not selected
constexpr LONG kExtractNoPackage = 21;    // no package, or its body is still on a file

// ---- Item directives ----

struct QORItemDirectives {
  char path[261];       // the item path as stored, directive groups included
  char opt[2049];       // ":opt" contents
  char ref[2049];       // ":ref" contents
  char file[2049];      // ":file" contents
  char exec[2049];      // ":exec" contents
  char key[261];        // key text: MD5 key of "spwd", else the package's key text (a secret)
  char fileName[266];   // "name" field of ":file", or empty
};

// Copies the item path into the path field, takes the ":opt", ":ref", ":file"
// and ":exec" groups out of itemPath (in place; what remains is trimmed of
// blanks) and appends their contents to the fields; reads "spwd" and "name".
// Every field is cut to its capacity. Returns 1.
BOOL QORPackageParseItemDirectives(QORItemDirectives* directives, QORPackageFile* package, char* itemPath);

// The destination of an item into destination (MAX_PATH + 1 bytes): with a
// target folder, the target itself (option "file", an empty item path or "\"
// alone), the target and the item path's last component ("root"), or the
// target and the item path. Without a target the destination is left as it
// is. Returns 0 (destination emptied) when the item path would leave the
// target (a ".." component, a drive, stream, network or absolute form) or the
// result is longer than MAX_PATH; else 1.
BOOL QORPackageBuildExtractPath(const char* target, const char* itemPath, char* destination, DWORD options);

// Writes one file item; the package's cursor is at the item's data length (or
// at the body of a single package). destination receives the destination
// (MAX_PATH + 1 bytes). Returns a result code (kExtractNotSelected when a
// reference does not match the pattern).
LONG QORPackageWriteExtractedFile(const char* pattern, QORVFSTable* virtualTarget, QORPackageFile* package,
                                  QORItemDirectives* directives, const char* target, const char* itemPath,
                                  const char* encodePattern, char* destination, const char* keyText, DWORD options);

// Wraps data as a single package (type 0) under the key text with the header
// flags (2 compress, 4 encipher); with an output handle the image is written
// to it. On success *data becomes a new heap block holding the image (the old
// block is freed) and *size its size. 1 or 0.
BOOL QORPackageWriteSinglePackage(const char* keyText, HANDLE output, BYTE** data, DWORD* size, DWORD flags);

// Re-enciphers a package image (header and body) from the old key text to the
// new one (null: stored without encipherment); the body's compression is kept.
// Fails when the image has no package magic or the old key does not open it.
// On success *image is a new heap block (the old one is freed). 1 or 0.
BOOL QORPackageUpdatePassword(const char* newKeyText, DWORD* size, BYTE** image, const char* oldKeyText);

// ---- The walk ----

// Extracts the items of the package that the pattern selects (see the file
// comment for the destinations). The result is the first failure that the
// extract-error handler did not answer to go on, or 0. The package's cursor
// is restored afterwards. With QORPKG_OPT_RAWVFS (the caller sets it for the
// application package) the virtual file table's files are exported instead.
LONG QORPackageExtract(QORPackageFile* package, const QORItemDirectives* directiveTemplate,
                       QORVFSTable* virtualTarget, const char* target, const char* pattern, const char* encodePattern,
                       const char* password, DWORD options);

// Asks the package's extract-error handler whether to go on after code:
// nonzero goes on. 0 when the package has no handler.
DWORD QORPackageExtractProgress(QORPackageFile* package, const char* destination, const QORItemDirectives* directives,
                                DWORD code);

// Mount options.
constexpr DWORD QORPKG_MOUNT_ADD = 0x1;
constexpr DWORD QORPKG_MOUNT_RAWACCESS = 0x2;

// Mounts the package into the virtual file table under the base path (and
// the mount folder: "\name" or "/name"; one character or none is ignored).
// Option bit 0 adds the package beside the current files and application
// package; without it the table is replaced and the package becomes the
// application package. The application package's storage is closed after the
// mount unless QORPKG_MOUNT_RAWACCESS (the "enable raw access" setting) keeps
// it open. The files are staged and only take effect when the
// whole package was extracted: a mount that fails changes nothing.
BOOL MountPackageToVFS(QORPackageFile* package, const char* mountFolder, DWORD options);

// The application id that the last mount copied from its package's Custom text.
void QORGetMountedApplicationId(char* out, size_t size);

// ---- Hooks of the layers above ----

// The extract-error event: delivers (code, destination, item path text,
// owner object) to the script handler named by the cookie and returns its
// answer (0 stops). None installed: 0.
using QORExtractErrorEvent = DWORD (*)(DWORD cookie, DWORD code, const char* destination, const char* itemPath,
                                       void* owner);
void QORSetExtractErrorEvent(QORExtractErrorEvent event);

// Opens a page held in memory in a new container window with the window flags
// and the name; returns the window, or null when it could not be opened.
// None installed: pages cannot be opened.
using QORExtractedPageOpener = HWND (*)(const char* html, const char* name, DWORD windowFlags);
void QORSetExtractedPageOpener(QORExtractedPageOpener opener);
// Opens, with the installed opener, the pages of items run while none was
// installed (in the order they ran; an item marked "wait" holds the next
// until its page's window is gone, running its messages meanwhile); the
// number opened. With no opener installed they stay held.
int QOROpenHeldExtractedPages();

// Starts an extracted program (exec "immediate" on an ".exe" item); with wait
// it returns when the program has ended. True when it was started. None
// installed: programs cannot be run.
using QORExtractedProgramRunner = BOOL (*)(const char* path, BOOL wait);
void QORSetExtractedProgramRunner(QORExtractedProgramRunner runner);
