// File-system group: file streams, whole text files and whole-file
// conversions (Blowfish encipherment and base64).
#include "core/crypto.h"
#include "core/file.h"
#include "core/handle.h"
#include "core/heap.h"
#include "core/textenc.h"
#include "package/packagekey.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/qorhs_fs_common.h"
#include "script/variant_bridge.h"
#include "services/folders.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace qorfs {
namespace {

// These handlers give scripts open file streams, whole text files and file-to-file conversions,
// and the table at the end binds each one to its script name. A stream is a script object that
// owns an open file: one handler makes it, the pointer, read, write, flush and end-of-file
// handlers turn the argument back into the raw handle, and closing destroys the object. Streams
// share one identity counter. The conversions open the source before the target, then pass the
// data through a fixed chunk buffer, so memory use does not grow with the file. A conversion that
// fails part way leaves the target with what was written so far.
constexpr DWORD kChunk = 65536;
constexpr LONG kOutOfRange = 107;  // QORERROR_OUTOFRANGE
// Buffers are declared one character longer than this, so a name of exactly MAX_PATH characters
// still has room for its NUL.
constexpr DWORD kNameCapacity = MAX_PATH;  // characters of a stream's file name

// Closes a file handle of either kind when it goes out of scope.
class FileHolder {
 public:
  explicit FileHolder(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~FileHolder() { Close(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;
  HANDLE get() const { return h_; }
  // Both values count as no file, so Close and the callers need one test only.
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Close() {
    if (ok()) {
      // The keeper is set up before the close, so that closing cannot replace the last error a
      // failing caller has still to report.
      plat::LastErrorKeeper keep;
      VFSCloseHandle(&h_);
    }
    h_ = INVALID_HANDLE_VALUE;
  }
  // The old handle is closed first, so passing the handle already held would store a closed one.
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  // Gives up ownership without closing. Call it only once something else is sure to close the
  // file.
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

// ---- streams ----

std::atomic<DWORD> g_streamIdentity{0};

// Wraps an open file into a stream object (kind 8) and adds it to the result.
bool AddStream(const Call& call, HANDLE file, Result* result) {
  // The atomic increment gives streams made on different threads different numbers; the first
  // stream gets 1.
  const DWORD identity = ++g_streamIdentity;
  SharedHandle<DispatchMemberTable> noTable;
  CQORDispatchEx* stream =
      QORCreateHandleObject(nullptr, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(call.object->owner())),
                            kQORHandleKindFile, reinterpret_cast<UINT_PTR>(file), identity, noTable);
  // On failure the file still belongs to the caller, whose FileHolder closes it.
  if (stream == nullptr) return false;
  result->Dispatch(stream);
  // Drops the reference this function got from the creation; from here the result's reference
  // keeps the stream alive.
  stream->Release();
  return true;
}

// The open file of a stream argument, or null when the argument is no stream.
bool StreamOf(const Call& call, UINT i, SharedHandle<QORHANDLE>* handle, HANDLE* file) {
  const VARIANT* v = QORHSArg(call.params, i);
  if (v == nullptr) return false;
  // The caller's shared handle keeps the stream's record referenced while the raw file handle is
  // in use, so it has to stay in scope for as long as the file is used.
  QORHandleFromVariant(handle, *v);
  // This test must come before nativeValue is read, since a record of another kind holds something
  // other than a file handle there.
  if (!QORHandleIsKind(kQORHandleKindFile, *handle)) return false;
  *file = reinterpret_cast<HANDLE>((*handle)->nativeValue);
  return true;
}

// Opens the named file for a new stream: read and write, not shared, emptied.
HRESULT OpenNewStream(const Call& call, const char* name, const char* contents, bool withPath) {
  // The share mode is 0, so nobody else can open the file while the stream lives.
  FileHolder file(CreateFileExt(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, TRUE));
  if (!file.ok()) return ReturnError(call, GetLastError());
  VFSSetFilePointer(file.get(), FILE_BEGIN, 0);
  VFSSetEndOfFile(file.get());
  if (contents != nullptr && *contents) {
    // The stream is made whatever this write gives; it stands after the text.
    DWORD written = 0;
    VFSWriteFile(&written, file.get(), contents, static_cast<DWORD>(std::strlen(contents)));
  }
  // The script gets the values in the order they are added: 0, the stream, and the file name if
  // withPath is set.
  Result result;
  result.Int(0);
  if (!AddStream(call, file.get(), &result)) return ReturnFail(call);
  // Releasing before AddStream succeeds would leak the file on failure, and not releasing at all
  // would close it under the live stream.
  file.release();  // the stream owns it now
  if (withPath) result.Text(name);
  return result.Send(call);
}

HRESULT CreateEmptyStream(const Call& call) {
  char name[kNameCapacity + 1] = {};
  if (QORHSArg(call.params, 0) != nullptr) {
    HeapText path = ArgPath(call, 0);
    // The limit is on characters without the NUL: 260 fit the 261-byte buffer, 261 do not. The
    // copy below takes size + 1 bytes to bring the NUL along.
    if (path.size() > kNameCapacity) return ReturnFail(call);  // does not fit the name buffer
    std::memcpy(name, path.c_str(), path.size() + 1);
  } else if (!GetTempFileName(name)) {
    name[0] = 0;
  }
  // Catches both an empty path argument and a temporary name that could not be made.
  if (name[0] == 0) return ReturnFail(call);
  return OpenNewStream(call, name, nullptr, false);
}

HRESULT CreateStreamByContents(const Call& call) {
  HeapText text = ArgText(call, 0);
  char name[kNameCapacity + 1] = {};
  if (!GetTempFileName(name)) name[0] = 0;
  // The last argument asks for the file name in the result, because the script did not choose it.
  return OpenNewStream(call, name, text.c_str(), true);
}

HRESULT OpenStream(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const DWORD mode = static_cast<DWORD>(ArgInt(call, 1));
  // The mode interleaves access and sharing: 1 reads, 2 lets others read, 4 writes, 8 lets others
  // write. Mode 5 thus opens for reading and writing without sharing, and mode 3 reads while
  // others may read too.
  const DWORD access = ((mode & 1) ? GENERIC_READ : 0) | ((mode & 4) ? GENERIC_WRITE : 0);
  const DWORD share = ((mode & 2) ? FILE_SHARE_READ : 0) | ((mode & 8) ? FILE_SHARE_WRITE : 0);
  // OPEN_EXISTING means a missing file is an error here; only the create handlers make files.
  FileHolder file(CreateFileExt(path.c_str(), access, share, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE));
  if (!file.ok()) return ReturnError(call, GetLastError());
  Result result;
  result.Int(0);
  if (!AddStream(call, file.get(), &result)) return ReturnFail(call);
  file.release();
  return result.Send(call);
}

HRESULT CloseStream(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  // An argument that is no stream and a destroy that fails both give 2.
  if (!StreamOf(call, 0, &handle, &file)) return ReturnNumber(call, 2);
  // The file is closed through the stream's handle record and not directly, because the record
  // owns it.
  return ReturnNumber(call, QORHandleDestroy(TRUE, handle) ? 0 : 2);
}

HRESULT SetStreamPointer(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  if (!StreamOf(call, 0, &handle, &file)) return ReturnFail(call);
  const LONG distance = ArgInt(call, 1);
  DWORD origin = static_cast<DWORD>(ArgInt(call, 2));
  // Unknown origins count from the current position. The cast makes negative ones large, so -1
  // becomes 4294967295 and ends up here as well.
  if (origin > FILE_END) origin = FILE_CURRENT;
  const DWORD position = VFSSetFilePointer(file, origin, distance);
  // The failure value is also the largest 32-bit position, so that position is reported as an
  // error.
  if (position == INVALID_SET_FILE_POINTER) return ReturnError(call, GetLastError());
  return Result().Int(0).Int(static_cast<LONG>(position)).Send(call);
}

HRESULT ReadStream(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  if (!StreamOf(call, 0, &handle, &file)) return ReturnFail(call);
  const LONG asked = ArgInt(call, 1);
  // The buffer never outgrows the file: a count above its size (or a negative
  // count) asks for the whole size.
  SetLastError(0);
  const DWORD size = VFSGetFileSize(file);
  if (size == INVALID_FILE_SIZE && GetLastError() != 0) return ReturnError(call, GetLastError());
  // The limit is the size of the whole file, not what is left after the pointer. In a 40-byte
  // file, a count of 100 or -1 becomes 40; with the pointer at 30, the read then gives the last 10
  // bytes.
  DWORD count = asked < 0 ? size : static_cast<DWORD>(asked);
  if (count > size) count = size;
  std::vector<char> buffer;
  try {
    // The extra zero bytes guarantee a NUL after the data even when the read fills the whole
    // count; Text below takes the buffer as a C string.
    buffer.assign(static_cast<size_t>(count) + 16, 0);
  } catch (const std::bad_alloc&) {
    return ReturnError(call, ERROR_NOT_ENOUGH_MEMORY);
  }
  DWORD read = 0;
  if (!VFSReadFile(count, file, buffer.data(), &read)) return ReturnError(call, GetLastError());
  // No bytes means the pointer is at or past the end, or that 0 bytes were asked for. The script
  // then gets the code alone, without a text.
  if (read == 0) return Result().Int(kOutOfRange).Send(call);
  return Result().Int(0).Text(buffer.data()).Send(call);
}

HRESULT WriteStream(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  if (!StreamOf(call, 0, &handle, &file)) return ReturnFail(call);
  HeapText text = ArgText(call, 1);
  DWORD written = 0;
  // The text goes in at the stream's current pointer, and its length is passed, so no NUL is added
  // to the file.
  if (!VFSWriteFile(&written, file, text.c_str(), static_cast<DWORD>(text.size())))
    return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT FlushStream(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  if (!StreamOf(call, 0, &handle, &file)) return ReturnFail(call);
  // A package file handle is not a system handle, so it must be turned away before
  // FlushFileBuffers sees it.
  if (IsVFSHandle(file)) return ReturnError(call, ERROR_INVALID_HANDLE);
  if (!FlushFileBuffers(file)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT SetEndOfStream(const Call& call) {
  SharedHandle<QORHANDLE> handle;
  HANDLE file = nullptr;
  if (!StreamOf(call, 0, &handle, &file)) return ReturnFail(call);
  // The file ends where the stream's pointer stands, so a script sets the pointer first to choose
  // the new length.
  if (!VFSSetEndOfFile(file)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

// ---- text files ----

HRESULT ReadTextFile(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const DWORD flags = static_cast<DWORD>(ArgInt(call, 1));
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadFileOrDownloadToHeap(path.c_str(), &data, &size)) return ReturnError(call, GetLastError());
  // Takes the addresses of the buffer and its size, so both must be read again afterwards; nothing
  // may keep the old pointer across this call.
  const DWORD code = ConvertTextEncoding(&size, &data, flags);
  Result result;
  result.Int(0);
  if (flags & 4) {
    // The wide text ends at its first NUL, and never past the buffer: the size
    // counts characters after a UTF-8 source and bytes otherwise.
    const bool converted = (flags & 3) == 0 && (flags & 8) == 0;
    // A UTF-8 source that was converted already counts characters, so size is used as it is. In
    // the other cases 10 bytes are 5 characters.
    const DWORD chars = converted && code == (kBomFound | kBomUtf8) ? size : size / 2;
    const WCHAR* wide = reinterpret_cast<const WCHAR*>(data);
    std::u16string text;
    for (DWORD i = 0; i < chars && wide != nullptr && wide[i] != 0; ++i) text.push_back(wide[i]);
    result.Wide(text.c_str());
  } else {
    std::string text;
    // The search for the NUL is bounded by size, so a buffer without one is not read past its end.
    if (data != nullptr) text.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    result.Text(text.c_str());
  }
  // The text has been copied out of the block by now, so it can go before the result is sent.
  if (data != nullptr) HeapFree(GetProcessHeap(), 0, data);
  result.UInt(code);
  return result.Send(call);
}

// The bytes QORWriteTextFile writes for a text and its flags; false when the
// encoding is refused or the text is no text.
bool EncodeText(const VARIANT* value, DWORD flags, std::vector<BYTE>* out) {
  if (value == nullptr) return false;
  LONG count = 0;
  // A byte array is written as it stands; the encoding flags are not looked at.
  if (BYTE* bytes = BytesFromSafeArray(&count, *value)) {
    out->assign(bytes, bytes + count);
    HeapFree(GetProcessHeap(), 0, bytes);
    return true;
  }
  const VARIANT* v = value;
  // Script engines may pass a variable as a reference to a variant, so one such level is unwrapped
  // before the type is tested.
  if (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  const BSTR text = v->vt == VT_BSTR ? v->bstrVal : (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal ? *v->pbstrVal : nullptr);
  // Numbers, objects and the like are refused and not turned into text. A null BSTR passes and
  // counts as an empty text.
  if (v->vt != VT_BSTR && v->vt != (VT_BYREF | VT_BSTR)) return false;
  const WCHAR* wide = text != nullptr ? text : u"";
  enum { kAnsi, kUtf8, kUtf16 } encoding = kAnsi;
  // The order of the tests settles combined flags: 1 wins over 2, 2 over 8 and 8 over 4. So 6
  // gives UTF-8, 12 is refused and 0 gives ANSI.
  if (flags & 1) encoding = kAnsi;
  else if (flags & 2) encoding = kUtf8;
  else if (flags & 8) return false;
  else if (flags & 4) encoding = kUtf16;
  else if (flags & 0x30) return false;
  if (encoding == kUtf16) {
    const BYTE* p = reinterpret_cast<const BYTE*>(wide);
    // The length comes from the BSTR, so NULs inside the text are kept: three characters give six
    // bytes, and no closing NUL is added.
    out->assign(p, p + 2 * SysStringLen(text));
    return true;
  }
  LONG length = 0;
  char* bytes = encoding == kUtf8 ? WideToUtf8(wide, &length, 0) : WideToAnsi(wide, 0);
  if (bytes == nullptr) return false;
  // Here the text ends at its first NUL, unlike the UTF-16 branch.
  out->assign(bytes, bytes + std::strlen(bytes));
  HeapFree(GetProcessHeap(), 0, bytes);
  return true;
}

HRESULT WriteTextFile(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const DWORD flags = static_cast<DWORD>(ArgInt(call, 2));
  // The file is made (emptied) first: a refused encoding leaves it empty.
  FileHolder file(CreateFileExt(path.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, TRUE));
  if (!file.ok()) return ReturnError(call, GetLastError());
  std::vector<BYTE> bytes;
  // An empty text also ends here: the script gets a failure and the file stays empty.
  if (!EncodeText(QORHSArg(call.params, 1), flags, &bytes) || bytes.empty()) return ReturnFail(call);
  DWORD written = 0;
  // The top bit asks for a byte order mark in front of the text. It is written only after the text
  // has been encoded, so a refused encoding leaves no lone mark behind.
  if (flags & 0x80000000u) {
    // The mark is written as well as it goes; only the text decides.
    static const BYTE kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
    static const BYTE kUtf16Mark[] = {0xFF, 0xFE};
    if (flags & 2) VFSWriteFile(&written, file.get(), kUtf8Mark, 3);
    else if (flags & 4) VFSWriteFile(&written, file.get(), kUtf16Mark, 2);
  }
  if (!VFSWriteFile(&written, file.get(), bytes.data(), static_cast<DWORD>(bytes.size())))
    return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

// ---- conversions ----

// The source and target of a conversion, opened: the source for reading
// without sharing, the target created empty. A target that is the source
// itself is refused (creating it would empty the source).
struct ConversionFiles {
  // Both holders close their files on each way out of a conversion, so the handlers need no
  // cleanup of their own.
  FileHolder source;
  FileHolder target;
};

// Kept apart from OpenTarget so that a caller can check the source before an existing target is
// emptied; EncryptFile does so with the size.
bool OpenSource(const char* path, ConversionFiles* files) {
  files->source.Reset(CreateFileExt(path, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE));
  return files->source.ok();
}

bool OpenTarget(const char* source, const char* target, ConversionFiles* files) {
  // The first test catches two spellings of one file; the text comparison catches equal paths even
  // when that test says no. Both must run before CREATE_ALWAYS.
  if (IsSameExistingFile(source, target) || std::strcmp(source, target) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  files->target.Reset(CreateFileExt(target, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, TRUE));
  if (!files->target.ok()) return false;
  // The source must already be open here. Both files start from position 0.
  VFSSetFilePointer(files->source.get(), FILE_BEGIN, 0);
  VFSSetFilePointer(files->target.get(), FILE_BEGIN, 0);
  VFSSetEndOfFile(files->target.get());
  return true;
}

// A key text that is wiped when it goes.
struct KeyText {
  char text[kKeyTextSize] = {};
  // Runs on each return of the handler that holds the key, early failures included.
  ~KeyText() { SecureZeroBlock(text, sizeof text); }
};

bool PrepareKey(const Call& call, KeyText* key, int* mode) {
  HeapText given = ArgText(call, 2);
  // Strictly less, because the copy needs one more byte for the NUL.
  const bool fits = given.size() < sizeof key->text;
  if (fits) std::memcpy(key->text, given.c_str(), given.size() + 1);
  // The caller's copy is wiped too.
  if (!given.empty()) SecureZeroBlock(const_cast<char*>(given.c_str()), given.size());
  // Checked only now so that a key that is too long is wiped as well before the handler gives up.
  if (!fits) return false;
  // Works on the local copy in place and sets the cipher mode, so callers take the key's length
  // only after PrepareKey.
  return PrepareCipherKey(key->text, mode, static_cast<DWORD>(ArgInt(call, 3))) != 0;
}

HRESULT EncryptFile(const Call& call) {
  HeapText source = ArgText(call, 0), target = ArgText(call, 1);
  KeyText key;
  int mode = 0;
  // The key comes before any file is opened, so a bad key leaves an existing target untouched.
  if (!PrepareKey(call, &key, &mode)) return ReturnFail(call);
  ConversionFiles files;
  if (!OpenSource(source.c_str(), &files)) return ReturnFail(call);
  // The header keeps 32 bits of the size: larger sources cannot be stored.
  LARGE_INTEGER size{};
  if (IsVFSHandle(files.source.get())) {
    // This size is a 32-bit value, so the upper limit needs no test for package files.
    size.QuadPart = VFSGetFileSize(files.source.get());
  } else if (!GetFileSizeEx(files.source.get(), &size) || size.QuadPart >= (LONGLONG{1} << 32)) {
    return ReturnFail(call);
  }
  if (!OpenTarget(source.c_str(), target.c_str(), &files)) return ReturnFail(call);
  const DWORD low = static_cast<DWORD>(size.QuadPart);
  // The plain size goes first, low byte first: 70000 is 0x00011170 and is stored as 70 11 01 00.
  // DecryptFile puts it together in the same order.
  const BYTE header[4] = {static_cast<BYTE>(low), static_cast<BYTE>(low >> 8), static_cast<BYTE>(low >> 16),
                          static_cast<BYTE>(low >> 24)};
  DWORD written = 0;
  // The header's write decides nothing; the chunks that follow do.
  VFSWriteFile(&written, files.target.get(), header, 4);
  std::vector<BYTE> chunk(kChunk + 8);
  const DWORD keyLength = static_cast<DWORD>(std::strlen(key.text));
  DWORD read = 0;
  BOOL readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  while (readOk && read > 0) {
    DWORD length = read;
    // The cipher works on blocks of 8 bytes. A full chunk of 65536 is a multiple of 8 already; a
    // last chunk of 13 bytes gets 3 zero bytes and becomes 16.
    if (length < kChunk && length % 8 != 0) {
      const DWORD padded = (length + 7) & ~7u;
      std::memset(chunk.data() + length, 0, padded - length);
      length = padded;
    }
    if (!BlowfishEncryptWithKey(keyLength, length, key.text, chunk.data(), chunk.data(), mode) ||
        !VFSWriteFile(&written, files.target.get(), chunk.data(), length))
      return ReturnFail(call);
    readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  }
  // The loop ends at the end of the file or at a failed read, and only readOk tells them apart. An
  // empty source succeeds with a target of just the header.
  return readOk ? ReturnOk(call) : ReturnFail(call);
}

HRESULT DecryptFile(const Call& call) {
  HeapText source = ArgText(call, 0), target = ArgText(call, 1);
  KeyText key;
  int mode = 0;
  if (!PrepareKey(call, &key, &mode)) return ReturnFail(call);
  ConversionFiles files;
  if (!OpenSource(source.c_str(), &files) || !OpenTarget(source.c_str(), target.c_str(), &files))
    return ReturnFail(call);
  BYTE header[4] = {};
  DWORD read = 0, written = 0;
  if (!VFSReadFile(4, files.source.get(), header, &read)) return ReturnFail(call);
  // The bytes are widened before shifting, so the top one cannot run into a sign bit. For a source
  // of 13 bytes this gives 13: 16 bytes are deciphered and written, and the end is then set at 13.
  const DWORD stored = static_cast<DWORD>(header[0]) | static_cast<DWORD>(header[1]) << 8 |
                       static_cast<DWORD>(header[2]) << 16 | static_cast<DWORD>(header[3]) << 24;
  std::vector<BYTE> chunk(kChunk + 8);
  const DWORD keyLength = static_cast<DWORD>(std::strlen(key.text));
  // Reading goes on right after the header with EncryptFile's chunk size, so each decipher call
  // lines up with one encipher call.
  BOOL readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  while (readOk && read > 0) {
    DWORD length = read;
    if (length < kChunk && length % 8 != 0) {
      // Rounds a length that is not whole blocks up to the next 8 for the cipher; only the bytes
      // really read are written out afterwards.
      const DWORD extended = (length + 7) & ~7u;
      std::memset(chunk.data() + length, 0, extended - length);
      length = extended;
    }
    if (!BlowfishDecryptWithKey(keyLength, length, key.text, chunk.data(), chunk.data(), mode) ||
        !VFSWriteFile(&written, files.target.get(), chunk.data(), read))
      return ReturnFail(call);
    readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  }
  if (!readOk) return ReturnFail(call);
  // The stored size removes the padding of the last chunk.
  if (VFSSetFilePointer(files.target.get(), FILE_BEGIN, static_cast<LONG>(stored)) == INVALID_SET_FILE_POINTER ||
      !VFSSetEndOfFile(files.target.get()))
    return ReturnFail(call);
  return ReturnOk(call);
}

HRESULT ConvertToBase64(const Call& call) {
  HeapText source = ArgText(call, 0), target = ArgText(call, 1);
  // The carry flag is forced on because 65536 is not a multiple of 3: the first chunk leaves one
  // byte over, which must join the next chunk and not be padded in the middle of the text.
  const DWORD flags = static_cast<DWORD>(ArgInt(call, 2)) | kBase64Carry;
  ConversionFiles files;
  if (!OpenSource(source.c_str(), &files) || !OpenTarget(source.c_str(), target.c_str(), &files))
    return ReturnFail(call);
  Base64State state;
  Base64StateInit(&state);
  std::vector<BYTE> chunk(kChunk);
  // The 3 extra bytes leave room for what an earlier chunk carried over.
  std::vector<char> text(Base64EncodedLength(kChunk + 3, flags) + 8);
  DWORD read = 0, written = 0;
  BOOL readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  while (readOk && read > 0) {
    // A chunk of one or two bytes may go wholly into the carried group and
    // give no characters yet; that is not a failure.
    const DWORD n = Base64EncodeBuffer(text.data(), chunk.data(), &state, read, flags);
    if (n > 0 && !VFSWriteFile(&written, files.target.get(), text.data(), n)) return ReturnFail(call);
    readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  }
  // The last group is to land at the start of the buffer, since the write below takes it from
  // there.
  state.outputPos = 0;
  const DWORD tail = Base64EncodeFinish(text.data(), &state);
  bool tailOk = true;
  if (tail > 0) tailOk = VFSWriteFile(&written, files.target.get(), text.data(), tail) != 0;
  return readOk && tailOk ? ReturnOk(call) : ReturnFail(call);
}

// The equals sign counts as a character of the alphabet because it fills up the last group of
// four; line ends and blanks are dropped.
bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

HRESULT ConvertFromBase64(const Call& call) {
  HeapText source = ArgText(call, 0), target = ArgText(call, 1);
  (void)ArgInt(call, 2);
  ConversionFiles files;
  if (!OpenSource(source.c_str(), &files) || !OpenTarget(source.c_str(), target.c_str(), &files))
    return ReturnFail(call);
  // Only whole groups of four characters are decoded; the rest of a chunk
  // waits for the next, so a group cut by the chunk border decodes whole and
  // a chunk of line ends alone is no failure. A source that holds text but
  // decodes to nothing at all fails.
  std::vector<char> chunk(kChunk + 1);
  // At most 3 characters wait from the chunk before, so 65539 can stand here. The spare room also
  // covers the terminator and the three reads past the whole groups.
  std::vector<char> groups(kChunk + 8);
  std::vector<BYTE> bytes(kChunk / 4 * 3 + 8);
  size_t pending = 0;
  DWORD read = 0, written = 0;
  bool sawText = false, decoded = false;
  BOOL readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  while (readOk && read > 0) {
    for (DWORD i = 0; i < read; ++i)
      if (IsBase64Character(chunk[i])) groups[pending++] = chunk[i];
    sawText = true;
    // With 10 characters gathered, 8 are decoded now and 2 wait.
    const size_t whole = pending - pending % 4;
    if (whole > 0) {
      // The leftovers are saved first, because the terminator on the next line overwrites the
      // first of them.
      const char keep[3] = {groups[whole], groups[whole + 1], groups[whole + 2]};
      groups[whole] = 0;
      // A fresh state will do for each round, since only whole groups are passed in.
      Base64DecodeState state{};
      const DWORD n = Base64DecodeText(&state, groups.data(), bytes.data());
      if (n > 0 && !VFSWriteFile(&written, files.target.get(), bytes.data(), n)) return ReturnFail(call);
      decoded = decoded || n > 0;
      pending -= whole;
      // Moves the waiting characters to the front, where the next chunk is added behind them.
      std::memcpy(groups.data(), keep, pending);
    }
    readOk = VFSReadFile(kChunk, files.source.get(), chunk.data(), &read);
  }
  return readOk && (decoded || !sawText) ? ReturnOk(call) : ReturnFail(call);
}

}  // namespace

// The two numbers after the id are the fewest and the most arguments, and they must match what the
// handler reads. The trailing 1 stands on the rows whose handlers take their file name through
// ArgPath. The row with the null name ends the table and must stay last.
const Member kStreamMembers[] = {
    {u"QORCreateEmptyFSStream", 31200, 0, 1, CreateEmptyStream, 1},
    {u"QORCreateFSStreamByContents", 31300, 1, 1, CreateStreamByContents},
    {u"QOROpenFSStream", 31201, 2, 2, OpenStream, 1},
    {u"QORCloseFSStream", 31202, 1, 1, CloseStream},
    {u"QORSetFSStreamPointer", 31203, 3, 3, SetStreamPointer},
    {u"QORReadFSStream", 31204, 2, 2, ReadStream},
    {u"QORWriteFSStream", 31205, 2, 2, WriteStream},
    {u"QORFlushFSStream", 31209, 1, 1, FlushStream},
    {u"QORSetEndOfFSStream", 31206, 1, 1, SetEndOfStream},
    {u"QORReadTextFile", 1073, 2, 2, ReadTextFile, 1},
    {u"QORWriteTextFile", 1074, 3, 3, WriteTextFile, 1},
    {u"QOREncryptFile", 4504, 4, 4, EncryptFile},
    {u"QORDecryptFile", 4505, 4, 4, DecryptFile},
    {u"QORConvertFileToBase64", 4506, 3, 3, ConvertToBase64},
    {u"QORConvertFileFromBase64", 4507, 3, 3, ConvertFromBase64},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace qorfs
