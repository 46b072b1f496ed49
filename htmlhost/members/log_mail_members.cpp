// The log and mail members of the system group (see log_mail_members.h).
#include "htmlhost/members/log_mail_members.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/variant.h"
#include "htmlhost/members/log_entries.h"
#include "package/vfsfile.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "services/smtp.h"
#include "startup/globals.h"
#include "ui/container_record.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <cstring>
#include <string>

namespace {

// The table and the switch in LogMailMembers both key on these ids, so each must stay unique
// within this group.
constexpr DISPID DISPID_QORHS_APPENDTOLOG = 1055;
constexpr DISPID DISPID_QORHS_LOG = 1060;
constexpr DISPID DISPID_QORHS_OUTPUTTOCONSOLE = 1062;
constexpr DISPID DISPID_QORHS_STARTLOGFILE = 1053;
constexpr DISPID DISPID_QORHS_CLEARLOGFILE = 1054;
constexpr DISPID DISPID_QORHS_GETLOGPARSEABLEENTRIES = 1052;
constexpr DISPID DISPID_QORHS_SENDEMAIL = 35500;

// Answered by StartLogFile together with the path of the log that is open, which may differ from
// the path asked for.
constexpr LONG kLogAlreadyOpen = 105;

struct LogMailMember {
  const char16_t* name;
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
};
// Read both to register names and to check argument counts. A new row also needs its own case in
// LogMailMembers, since ids without one fall through to SendEMail.
constexpr LogMailMember kLogMailMembers[] = {
    {u"QORAppendToLog", DISPID_QORHS_APPENDTOLOG, 1, 1},
    {u"QORLog", DISPID_QORHS_LOG, 1, 1},
    {u"QOROutputToConsole", DISPID_QORHS_OUTPUTTOCONSOLE, 1, 1},
    {u"QORStartLogFile", DISPID_QORHS_STARTLOGFILE, 1, 2},
    {u"QORClearLogFile", DISPID_QORHS_CLEARLOGFILE, 1, 1},
    {u"QORGetLogParseableEntries", DISPID_QORHS_GETLOGPARSEABLEENTRIES, 3, 3},
    {u"QORSendEMail", DISPID_QORHS_SENDEMAIL, 7, 7},
};

// A heap text owned for the length of a call; wiped before it is freed when
// it held a secret.
class HeldArgText {
 public:
  // A null variant pointer, as for a missing argument, gives a null text instead of being
  // dereferenced.
  HeldArgText(const VARIANT* v, bool secret = false)
      : text_(v != nullptr ? VariantToAnsi(*v, 0) : nullptr), secret_(secret) {}
  ~HeldArgText() {
    if (text_ == nullptr) return;
    if (secret_) SecureZeroBlock(text_, std::strlen(text_));
    HeapFree(GetProcessHeap(), 0, text_);
  }
  // A copy would free the same heap block twice.
  HeldArgText(const HeldArgText&) = delete;
  HeldArgText& operator=(const HeldArgText&) = delete;
  // Null when the argument was absent, null or not a text.
  const char* get() const { return text_; }
  // The pointer is valid only while this object lives, as with get().
  const char* orEmpty() const { return text_ != nullptr ? text_ : ""; }

 private:
  char* text_;
  bool secret_;
};

// The text goes into the log as a "[QOR]" line. It is written as it is,
// never expanded as a format, so "%" signs arrive unchanged whatever their
// number.
LONG AppendToLog(const VARIANT* text) {
  HeldArgText t(text);
  // Only a null text is refused with 2; an empty one is still written.
  if (t.get() == nullptr) return 2;
  std::string line = "\xFF";
  line += t.get();
  LogWriteV(line.c_str(), LogGlobal(), 0, nullptr);
  return 0;
}

// With a path the list is [code, path], such as [105, path] for a log already open. Without one
// nothing is added, not even the code, so script recognises failure by the missing elements.
void ReturnPathList(VARIANT* result, LONG code, const char* path) {
  if (result == nullptr) return;
  JSARRAY list;
  if (path != nullptr) {
    QORArgListAddInt(&list, code, QORARG_END);
    QORArgListAddString(&list, path);
  }
  QORArgListToVariant(result, &list);
}

// Opens the container log at the path unless it is open already; the
// truncate choice is the script's only in a signed build.
void StartLogFile(const DISPPARAMS* params, VARIANT* result) {
  QORHSLogger* log = LogGlobal();
  char* path = nullptr;
  if (const VARIANT* a = QORHSArg(params, 0)) path = VariantToPath(*a, 0, FALSE);
  BOOL truncate = TRUE;
  if (QORHSArgCount(params) >= 2 && QORHSProcess()->signedBuild) {
    const VARIANT* t = QORHSArg(params, 1);
    truncate = t != nullptr ? VariantToBool(*t) : TRUE;
  }
  // Held from the check through the opening and the flush, so two callers cannot both find the log
  // closed and open it. Every branch below must release it exactly once.
  EnterCriticalSection(log->lock);
  if (log->file != nullptr && log->file != INVALID_HANDLE_VALUE) {
    // Copied under the lock because log->path may change once it is released; the result is then
    // built outside the lock.
    const std::string open = log->path;
    LeaveCriticalSection(log->lock);
    ReturnPathList(result, kLogAlreadyOpen, open.c_str());
  } else if (path != nullptr && LogOpen(log, path, truncate)) {
    LogFlushPending(log);
    const std::string opened = log->path;
    LeaveCriticalSection(log->lock);
    QORCopyText(QORHSProcess()->logPath, kQORPathSize, opened.c_str());
    ReturnPathList(result, 0, opened.c_str());
  } else {
    // Reached for a path that could not be converted as well as for a failed open.
    LeaveCriticalSection(log->lock);
    ReturnPathList(result, 0, nullptr);
  }
  if (path != nullptr) HeapFree(GetProcessHeap(), 0, path);
}

// Returns 0 only when the file exists and the reader reports success; an existing file without a
// usable entry therefore gives 2.
LONG GetLogParseableEntries(HWND owner, const DISPPARAMS* params) {
  char* path = nullptr;
  if (const VARIANT* a = QORHSArg(params, 0)) path = VariantToPath(*a, 0, FALSE);
  LONG code = 2;
  if (path != nullptr && QORFileExists(path)) {
    const VARIANT* callback = QORHSArg(params, 1);
    // Borrowed from the script's argument, not copied. A callback that is not a string becomes
    // null: the entries are still read and can yield 0, but no page function is called.
    const WCHAR* name = callback != nullptr && callback->vt == VT_BSTR ? callback->bstrVal : nullptr;
    if (ReadParseableLogEntries(path, GetBaseContainer(owner), name)) code = 0;
  }
  if (path != nullptr) HeapFree(GetProcessHeap(), 0, path);
  return code;
}

// Server and recipient are required; the other texts default to empty. The holders free their
// texts on every return, and the password is wiped on the early one too.
LONG SendEMail(const DISPPARAMS* params) {
  HeldArgText server(QORHSArg(params, 0));
  HeldArgText user(QORHSArg(params, 1));
  HeldArgText password(QORHSArg(params, 2), true);
  HeldArgText sender(QORHSArg(params, 3));
  HeldArgText recipient(QORHSArg(params, 4));
  HeldArgText subject(QORHSArg(params, 5));
  HeldArgText body(QORHSArg(params, 6));
  if (server.get() == nullptr || recipient.get() == nullptr) return 2;
  const BOOL sent = QORSendEMail(server.get(), user.orEmpty(), password.orEmpty(), sender.orEmpty(),
                                 recipient.get(), subject.orEmpty(), body.orEmpty());
  // Records recipient and server only, keeping the user name and password out of the log.
  LogPrint("QORSendEMail: %s to %s through %s", sent ? "sent" : "not sent", recipient.get(), server.get());
  return sent ? 0 : 2;
}

HRESULT LogMailMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO*, IServiceProvider*) {
  // While the object is being built, id and params are not looked at; the names are registered and
  // the call ends here.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const LogMailMember& m : kLogMailMembers) {
      CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    }
    return S_OK;
  }
  const LogMailMember* member = nullptr;
  for (const LogMailMember& m : kLogMailMembers) {
    if (m.id == id) member = &m;
  }
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, member->minArgs, member->maxArgs);
  if (hr != S_OK) return hr;
  switch (id) {
    case DISPID_QORHS_APPENDTOLOG:
    case DISPID_QORHS_LOG:
      QORHSReturnInt(result, AppendToLog(QORHSArg(params, 0)));
      break;
    // The braces end the text's lifetime inside this case, since later labels may not jump past
    // its initialisation.
    case DISPID_QORHS_OUTPUTTOCONSOLE: {
      HeldArgText text(QORHSArg(params, 0));
      if (text.get() != nullptr) ConsolePrint(text.get());
      QORHSReturnInt(result, text.get() != nullptr ? 0 : 2);
      break;
    }
    case DISPID_QORHS_STARTLOGFILE:
      StartLogFile(params, result);
      break;
    case DISPID_QORHS_CLEARLOGFILE:
      QORHSReturnInt(result, LogRestart(LogGlobal()) ? 0 : 2);
      break;
    case DISPID_QORHS_GETLOGPARSEABLEENTRIES:
      QORHSReturnInt(result, GetLogParseableEntries(object->owner(), params));
      break;
    // Only QORSendEMail gets here, as ids outside the table were rejected above.
    default:
      QORHSReturnInt(result, SendEMail(params));
      break;
  }
  return S_OK;
}

}  // namespace

// Hands over just the handler; the names are registered when it is called for an object under
// construction.
void QORInstallLogMailMembers() { QORHSAddSystemPart(LogMailMembers); }
