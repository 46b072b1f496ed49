// File-system group: files, paths, attributes and shortcuts.
#include "core/file.h"
#include "core/fileext.h"
#include "core/pathurl.h"
#include "core/variant.h"
#include "core/vars.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "script/qorhs.h"
#include "script/qorhs_fs_common.h"
#include "services/folders.h"
#include "services/shelllink.h"

#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/volume.h>

#include <cctype>
#include <cstring>

namespace qorfs {
namespace {

// Carries out script calls on single files: checking and comparing names, making temporary names,
// copying, moving, deleting, handling attributes, and writing or reading shortcuts. The group
// callback picks a row of kFileMembers and applies its argument counts and path bits before the
// function runs, so functions whose rows have path bits leave that length check to it. Yes-or-no
// members answer a plain number, 0 for yes. The others answer an array that starts with 0 on
// success, or with 2 on failure, followed by the system error where one is reported.
constexpr LONG kNotFound = 104;  // QORERROR_NOTFOUND

HRESULT ValidatePathName(const Call& call) {
  HeapText path = ArgPath(call, 0);
  return ReturnNumber(call, IsValidLocalFileName(path.c_str()) ? 0 : 2);
}

// A file name argument: its variables expanded, but never resolved against a
// folder or normalised, which would turn a plain name into a path.
HeapText ArgName(const Call& call, UINT i) {
  const VARIANT* v = QORHSArg(call.params, i);
  char* text = v != nullptr ? VariantToAnsi(*v, 0) : nullptr;
  // An empty text is wrapped, not dropped, because it can still be an allocation that has to be
  // freed.
  if (text == nullptr || *text == 0) return HeapText(text);
  LONG length = static_cast<LONG>(std::strlen(text));
  // From here on only the returned pointer is wrapped and freed; text is not touched again.
  return HeapText(ExpandVariables(nullptr, text, &length, nullptr, kExpandGrow));
}

HRESULT ValidateFileName(const Call& call) {
  HeapText name = ArgName(call, 0);
  // The length is tested here because the table row has no path bit for this argument. An
  // over-long name answers 2 before IsValidFileName sees it.
  return ReturnNumber(call, name.size() <= MAX_PATH && IsValidFileName(name.c_str()) ? 0 : 2);
}

HRESULT IsFile(const Call& call) {
  HeapText path = ArgPath(call, 0);
  return ReturnNumber(call, QORFileExists(path.c_str()) ? 0 : kNotFound);
}

HRESULT IsSamePath(const Call& call) {
  HeapText a = ArgPath(call, 0), b = ArgPath(call, 1);
  return ReturnNumber(call, IsSameFSFullPath(a.c_str(), b.c_str()) ? 0 : 2);
}

HRESULT Canonicalize(const Call& call) {
  HeapText text = ArgText(call, 0);
  // The argument is read as plain text and normalised here, so its row has no path bit and the
  // length limit is applied to the outcome. Null, empty and over-long outcomes all answer [2]
  // without an error code.
  HeapText path(text.empty() ? nullptr : SmartNormalizePath(text.c_str()));
  if (path.empty() || path.size() > MAX_PATH) return ReturnFail(call);
  return Result().Int(0).Text(path.c_str()).Send(call);
}

HRESULT DeviceToDrive(const Call& call) {
  HeapText device = ArgText(call, 0);
  const DWORD drives = GetLogicalDrives();
  for (int bit = 0; bit < 32; ++bit) {
    if (!(drives & (1u << bit))) continue;
    // Bit 0 of the mask is drive A, so bit 2 gives 'A' + 2, the text "C:". QueryDosDeviceA wants
    // the name without a trailing backslash.
    const char drive[3] = {static_cast<char>('A' + bit), ':', 0};
    char name[MAX_PATH + 1] = {};
    if (QueryDosDeviceA(drive, name, MAX_PATH) == 0) continue;
    // QueryDosDeviceA can return several names, each ended by a null, with the current mapping
    // first; the comparison sees just that one. It ignores case but needs the whole name, so a
    // device name followed by a path does not match.
    if (_stricmp(name, device.c_str()) == 0) return Result().Int(0).Text(drive).Send(call);
  }
  return ReturnFail(call);
}

HRESULT TemporaryFileName(const Call& call) {
  char path[MAX_PATH + 1] = {};
  if (!GetTempFileName(path)) return ReturnError(call, GetLastError());
  return Result().Int(0).Text(path).Send(call);
}

HRESULT TemporaryFolderName(const Call& call) {
  char path[MAX_PATH + 1] = {};
  if (!GetTemporaryFolderName(path)) return ReturnError(call, GetLastError());
  return Result().Int(0).Text(path).Send(call);
}

HRESULT CopyFile(const Call& call) {
  HeapText source = ArgPath(call, 0), target = ArgPath(call, 1);
  if (!CopyFileExt(source.c_str(), target.c_str())) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT MoveFile(const Call& call) {
  HeapText source = ArgPath(call, 0), target = ArgPath(call, 1);
  if (!MoveFileExt(source.c_str(), target.c_str())) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT DeleteFile(const Call& call) {
  HeapText path = ArgPath(call, 0);
  if (!DeleteFileExt(path.c_str(), nullptr)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT CheckAccess(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const LONG access = ArgInt(call, 1);
  // An absent second argument reads as 0 and is refused. The range test also keeps negative
  // numbers away from the DWORD cast.
  if (path.empty() || access < 1 || access > 3) return ReturnNumber(call, 2);
  return ReturnNumber(call, CheckFileAccess(path.c_str(), static_cast<DWORD>(access)) ? 0 : 2);
}

HRESULT GetAttributes(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const DWORD attributes = GetFileAttributesExt(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ReturnError(call, GetLastError());
  // Script gets the translated flags, not the system's raw value. SetAttributes translates in the
  // other direction, so the two have to stay in step.
  return Result().Int(0).UInt(FileToScriptAttributes(attributes)).Send(call);
}

HRESULT SetAttributes(const Call& call) {
  HeapText path = ArgPath(call, 0);
  const DWORD attributes = ScriptToFileAttributes(static_cast<DWORD>(ArgInt(call, 1)));
  if (!SetFileAttributesA(path.c_str(), attributes)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

// A string argument into a field; false when it does not fit.
bool CopyField(const Call& call, UINT i, char* field, size_t capacity) {
  HeapText text = ArgText(call, i);
  // The capacity counts the terminator: a field of 512 takes 511 bytes and refuses 512. Copying
  // size + 1 bytes brings the terminator along, so an absent argument writes an empty text.
  if (text.size() >= capacity) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

HRESULT CreateShortcut(const Call& call) {
  HeapText path = ArgPath(call, 0);
  // Zeroed because no argument sets workingFolder or hotKey, which would otherwise reach
  // WriteShellLink undefined.
  QORSHORTCUT link{};
  // Texts beyond the capacities of the shortcut's fields are refused.
  if (!CopyField(call, 1, link.target, MAX_PATH + 1) || !CopyField(call, 2, link.description, 512) ||
      !CopyField(call, 3, link.arguments, 512) || !CopyField(call, 4, link.iconPath, MAX_PATH + 1))
    return ReturnFail(call);
  link.iconIndex = ArgInt(call, 5);
  if (link.target[0]) {
    SmartNormalizePathInPlace(link.target, sizeof link.target);
    char shortPath[MAX_PATH + 1] = {};
    const DWORD n = GetShortPathNameExt(link.target, shortPath, MAX_PATH);
    // The short form replaces the normalised target only if it was obtained and fits; with n at 0
    // or above MAX_PATH the normalised form stays. The extra byte is the terminator, needed where
    // the old target was longer.
    if (n > 0 && n <= MAX_PATH) std::memcpy(link.target, shortPath, std::strlen(shortPath) + 1);
  }
  link.showCommand = 1;  // SW_SHOWNORMAL
  if (!WriteShellLink(path.c_str(), &link)) return ReturnError(call, GetLastError());
  return ReturnOk(call);
}

HRESULT GetShortcutInfo(const Call& call) {
  HeapText path = ArgPath(call, 0);
  QORSHORTCUT link{};
  if (!ReadShellLink(path.c_str(), &link)) return ReturnError(call, GetLastError());
  // The description comes before the target here, while CreateShortcut takes the target first, so
  // the values cannot be passed back by position. Script reads them by index, for example the icon
  // index in slot 6 and the hot key in slot 8.
  return Result()
      .Int(0)
      .Text(link.description)
      .Text(link.target)
      .Text(link.arguments)
      .Text(link.workingFolder)
      .Text(link.iconPath)
      .Int(link.iconIndex)
      .Int(link.showCommand)
      .Int(link.hotKey)
      .Send(call);
}

}  // namespace

// A row holds name, DISPID, least and most arguments, function, path bits and the number-result
// flag. QORIsSameFSFullPath, with 3 and true, has both arguments checked as paths and answers the
// number 2 if either is too long. A function that answers through ReturnNumber needs true here if
// it has path bits, or an over-long path would come back as an array. The row with the null name
// must stay last, because the loops over the table stop on it.
const Member kFileMembers[] = {
    {u"QORValidateFSPathName", 5413, 1, 1, ValidatePathName, 1, true},
    {u"QORValidateFSFileName", 5414, 1, 1, ValidateFileName, 0, true},
    {u"QORIsFSFile", 34020, 1, 1, IsFile, 1, true},
    {u"QORIsSameFSFullPath", 5418, 2, 2, IsSamePath, 3, true},
    {u"QORPathCanonicalize", 1308, 1, 1, Canonicalize},
    {u"QORVolDevToVolDrv", 1307, 1, 1, DeviceToDrive},
    {u"QORGetFSTemporaryFileName", 5419, 0, 0, TemporaryFileName},
    {u"QORGetFSTemporaryFolderName", 5420, 0, 0, TemporaryFolderName},
    {u"QORCopyFSFile", 5416, 2, 2, CopyFile, 3},
    {u"QORMoveFSFile", 5417, 2, 2, MoveFile, 3},
    {u"QORDeleteFSFile", 5415, 1, 1, DeleteFile, 1},
    {u"QORCheckFSFileAccess", 5423, 2, 2, CheckAccess, 1, true},
    {u"QORGetFSAttributes", 5422, 1, 1, GetAttributes, 1},
    {u"QORSetFSAttributes", 5421, 2, 2, SetAttributes, 1},
    {u"QORCreateShortcut", 34010, 6, 6, CreateShortcut, 1},
    {u"QORGetShortcutInfo", 34011, 1, 1, GetShortcutInfo, 1},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace qorfs
