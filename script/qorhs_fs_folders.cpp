// File-system group: folders and folder listings.
#include "core/file.h"
#include "core/fileext.h"
#include "core/list.h"
#include "core/pathurl.h"
#include "core/timetext.h"
#include "package/vfsfile.h"
#include "script/qorhs_fs_common.h"
#include "services/folders.h"
#include "services/recordname.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/find.h>
#include <plat/path.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace qorfs {
namespace {

// Creates, deletes, copies, moves and inspects folders for script, and lists the entries or
// recording files below them. The group callback reaches these functions through kFolderMembers,
// after it has checked argument counts and path lengths. Each converts its arguments, leaves the
// work to a file helper or a find loop, and answers an array that starts with 0, or with 2 on
// failure; IsFolder alone answers a plain number. The two listings append one slot per match after
// the leading 0, so a successful listing without matches is [0].
constexpr LONG kNotFound = 104;  // QORERROR_NOTFOUND

HRESULT CreateFolder(const Call& call) {
  HeapText path = ArgPath(call, 0);
  // An absent or empty path answers [2, 3] without reaching the file helper.
  if (path.empty()) return ReturnError(call, ERROR_PATH_NOT_FOUND);
  if (!CreateDirectoryExt(path.c_str())) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT CreateParentFolder(const Call& call) {
  HeapText path = ArgPath(call, 0);
  if (!CreateParentDirectory(path.c_str())) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT IsFolder(const Call& call) {
  HeapText path = ArgPath(call, 0);
  return ReturnNumber(call, IsFSDirectory(path.c_str()) ? 0 : kNotFound);
}

HRESULT DeleteFolder(const Call& call) {
  HeapText path = ArgPath(call, 0);
  HeapText filter = ArgText(call, 1);
  DirectoryTreeCallbackArgs args;
  args.window = call.object->owner();
  {
    // The block frees the converted text as soon as its bytes are in args. They are copied without
    // a terminator, so whoever reads them needs the length.
    HeapText third = ArgText(call, 2);
    const LONG length = static_cast<LONG>(third.size());
    if (BYTE* text = args.argument.Alloc(length)) std::memcpy(text, third.c_str(), static_cast<size_t>(length));
  }
  // Tested before the removal, so an absent or empty path never becomes the root of the tree to
  // delete.
  if (path.empty()) return ReturnError(call, ERROR_PATH_NOT_FOUND);
  if (!RemoveDirectoryTree(path.c_str(), filter.c_str(), &args)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT CopyFolder(const Call& call) {
  HeapText source = ArgPath(call, 0), target = ArgPath(call, 1);
  HeapText filter = ArgText(call, 2);
  if (!CopyFolderTree(source.c_str(), target.c_str(), filter.c_str(), 0, 1)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT MoveFolder(const Call& call) {
  HeapText source = ArgPath(call, 0), target = ArgPath(call, 1);
  if (source.empty()) return ReturnError(call, ERROR_PATH_NOT_FOUND);
  if (!MoveDirectoryExt(source.c_str(), target.c_str())) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

std::string TimeText(const FILETIME& time, bool local) {
  char text[64] = {};
  // FormatFileTime takes a pointer to a non-const time, so it gets a copy and the caller's value
  // stays as it was.
  FILETIME copy = time;
  FormatFileTime(local ? TRUE : FALSE, &copy, text);
  return text;
}

HRESULT GetInfo(const Call& call) {
  HeapText path = ArgPath(call, 0);
  // Bit 0 is passed to FolderStatistics and so matters for folders only. Bit 1 switches off local
  // time: options 0 gives local times, options 2 does not.
  const DWORD options = static_cast<DWORD>(ArgInt(call, 1));
  WIN32_FIND_DATAA entry{};
  HANDLE find = FindFirstFileA(path.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return ReturnError(call, GetLastError());
  // The one entry holds all that is needed from the search, so the handle is closed before the
  // longer work starts.
  FindClose(find);
  const bool folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  double size = 0;
  DWORD folders = 0, files = 0;
  if (folder) {
    FolderStatistics(path.c_str(), &size, &folders, &files, (options & 1) ? TRUE : FALSE);
  } else {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 0 give 4294967296. A double holds whole numbers exactly up to 2 to
    // the power of 53.
    size = static_cast<double>((static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow);
  }
  const bool local = (options & 2) == 0;
  char shortPath[MAX_PATH + 1] = {};
  char longPath[MAX_PATH + 1] = {};
  const DWORD n = GetShortPathNameExt(path.c_str(), shortPath, MAX_PATH);
  if (n == 0 || n > MAX_PATH) shortPath[0] = 0;
  // The long form is looked up from the short one, so a failed first call, which empties
  // shortPath, leaves both texts empty. The member still succeeds then, with empty texts in slots
  // 9 and 10.
  const DWORD m = GetLongPathNameA(shortPath, longPath, MAX_PATH);
  if (m == 0 || m > MAX_PATH) longPath[0] = 0;
  return Result()
      .Int(0)
      .Bool(folder ? TRUE : FALSE)
      .Double(size)
      .Int(static_cast<LONG>(folders))
      .Int(static_cast<LONG>(files))
      .UInt(FileToScriptAttributes(entry.dwFileAttributes))
      .Text(TimeText(entry.ftCreationTime, local).c_str())
      .Text(TimeText(entry.ftLastAccessTime, local).c_str())
      .Text(TimeText(entry.ftLastWriteTime, local).c_str())
      .Text(shortPath)
      .Text(longPath)
      .Send(call);
}

HRESULT EnumChildren(const Call& call) {
  HeapText folder = ArgPath(call, 0);
  // Just bit 0 counts: 1 and 3 ask for recursion, 0 and 2 do not.
  const bool recursive = (ArgInt(call, 1) & 1) != 0;
  LLListHolder holder{nullptr};
  LLList* list = LLListCreate(&holder);
  if (list == nullptr) return ReturnFail(call);
  const BOOL listed = EnumFolderEntries(folder.c_str(), list, recursive ? TRUE : FALSE);
  Result result;
  if (listed) {
    result.Int(0);
    // Items without the LLITEM_TEXT flag are passed over, since their data cannot be taken for a
    // string.
    for (LLITEM* item = list->head; item != nullptr; item = item->next)
      if (item->type & LLITEM_TEXT) result.Text(static_cast<const char*>(item->data));
  }
  // Deleted whether or not the listing succeeded, and only after the loop has read the items.
  LLListDelete(list);
  return listed ? result.Send(call) : ReturnFail(call);
}

// Recording files below a folder (names beginning with '['); links to folders
// are not entered, so a walk cannot loop.
bool CollectRecordings(const std::string& folder, const char* filter, DWORD age, bool recursive, Result* result) {
  const std::string pattern = folder + "\\*";
  // The two characters of "\*" count towards the limit. At the top level a false answer fails the
  // whole call; for a subfolder it is ignored, and just that branch is missing from the result.
  if (pattern.size() > MAX_PATH) return false;  // bounds the walk's depth
  WIN32_FIND_DATAA entry{};
  HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    // Passes over "." and "..", which would send a recursive walk round in circles, and with them
    // any other name that starts with a dot. In a do-while loop continue goes to the condition, so
    // FindNextFileA still advances.
    if (entry.cFileName[0] == '.') continue;
    const std::string full = folder + "\\" + entry.cFileName;
    // Folders are dealt with before the '[' test, so a subfolder need not begin with '[' to be
    // entered.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (recursive && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        CollectRecordings(full, filter, age, recursive, result);
      continue;
    }
    if (entry.cFileName[0] != '[' || !QORRecordFileMatches(entry.cFileName, filter, age)) continue;
    // One text fills one slot: the prefixed path in quotes, a comma, a blank and a number.
    const std::string item = "\"file://" + full + "\", " + std::to_string(static_cast<LONG>(entry.nFileSizeLow));
    result->Text(item.c_str());
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return true;
}

HRESULT EnumRecordings(const Call& call) {
  HeapText folder = ArgPath(call, 0);
  HeapText filter = ArgPath(call, 1);
  const DWORD age = static_cast<DWORD>(ArgInt(call, 2));
  const bool recursive = (ArgInt(call, 3) & 1) != 0;
  // With an empty folder the search pattern would be "\*", which is the root of the current drive.
  if (folder.empty()) return ReturnFail(call);
  Result result;
  // The leading 0 has to go in before the walk, because values are only appended. If the walk
  // fails, this result is dropped and [2] is sent.
  result.Int(0);
  if (!CollectRecordings(folder.c_str(), filter.c_str(), age, recursive, &result)) return ReturnFail(call);
  return result.Send(call);
}

HRESULT FileByAge(const Call& call) {
  HeapText folderText = ArgPath(call, 0);
  HeapText filter = ArgText(call, 1);
  // Clears the top bit, so -1 from script becomes 0x7FFFFFFF.
  const DWORD flags = static_cast<DWORD>(ArgInt(call, 2)) & 0x7FFFFFFFu;
  std::string folder = folderText.c_str();
  // One trailing backslash is removed, so "C:\logs\" becomes "C:\logs".
  if (!folder.empty() && folder.back() == '\\') folder.pop_back();
  FILETIME time{};
  char found[MAX_PATH + 1] = {};
  // A successful search must also have named a file, and that file must still exist. Failing any
  // of the three answers [2] without an error code.
  if (!GetFileByAge(folder.c_str(), filter.c_str(), &time, found, flags) || found[0] == 0 || !QORFileExists(found))
    return ReturnFail(call);
  return Result().Int(0).Text(found).Text(TimeText(time, true).c_str()).Send(call);
}

}  // namespace

// QORIsFSDirectory is the one row with the number-result flag, matching IsFolder's use of
// ReturnNumber. Path bits 1 for QORDeleteDirectory cover just the folder, as its other arguments
// are plain texts, while 3 for QOREnumSIPRecordFiles covers folder and filter, both read with
// ArgPath. The extern declaration in the shared header gives this const array external linkage;
// without it the group callback could not link to the table.
const Member kFolderMembers[] = {
    {u"QORCreateDirectory", 34000, 1, 1, CreateFolder, 1},
    {u"QORCreateParentDirectory", 34022, 1, 1, CreateParentFolder, 1},
    {u"QORIsFSDirectory", 34021, 1, 1, IsFolder, 1, true},
    {u"QORDeleteDirectory", 34001, 3, 3, DeleteFolder, 1},
    {u"QORCopyDirectory", 34002, 3, 3, CopyFolder, 3},
    {u"QORMoveDirectory", 34003, 2, 2, MoveFolder, 3},
    {u"QORGetFSInfo", 31207, 2, 2, GetInfo, 1},
    {u"QOREnumFSChildren", 31208, 2, 2, EnumChildren, 1},
    {u"QOREnumSIPRecordFiles", 31301, 4, 4, EnumRecordings, 3},
    {u"QORGetFileByAge", 1078, 3, 3, FileByAge, 1},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace qorfs
