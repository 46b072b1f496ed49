// Instance identity and messages of the application group: claiming an
// instance id, finding another instance by id, sending it commands and giving
// the id up (see application_group.h).
//
// An id is held through a named mutex (machine-wide for this user) whose name
// is the instance text; the main window carries that text as its title while
// the id is held. Commands travel as instance command blocks in a file
// mapping named after the instance text, announced to the target's main
// window (in this process or, through the desktop bus, in another); the
// receiving main window answers the identity request itself and turns the
// other commands into the script events "QOROnQORHSInstanceMsg" and
// "QOROnQORHSMessage" of its main container.
#include "htmlhost/members/application_group.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "services/instance_command.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "startup/settings.h"
#include "startup/signature.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr LONG kNoError = 0;
constexpr LONG kGeneralFailure = 2;
constexpr LONG kAlreadyExists = 105;
constexpr const char* kMainWindowTitle = "QORHS Main Window";
constexpr DWORD kGetInfoTimeoutMs = 5000;

// ---- the process-wide state ----

struct InstanceEntry {
  HWND owner = nullptr;
  HWND target = nullptr;  // null: another process, reached by the instance text
  std::string text;
  bool own = false;
};

std::mutex g_idLock;  // the values below (taken after the handle table lock)
std::map<DWORD, InstanceEntry> g_entries;
DWORD g_nextIdentity = 1;
HANDLE g_mutex = nullptr;
SharedHandle<QORHANDLE> g_own;  // its own lock (released under g_ownLock)
std::mutex g_ownLock;

std::string InstanceText(const char* id) {
  return std::string("QORHS Instance Name: \"") + id + "\", QORHS GUID: \"{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}\"";
}

// ---- the identity record ----

struct RecordField {
  size_t offset, size;
};
constexpr RecordField kAppId{0, 4}, kName{4, 1025}, kVersion{1029, 513}, kVersionName{1542, 514},
    kPublisherId{2056, 4}, kRunMode{2060, 4}, kSettingsWord{2064, 4}, kContainerVersion{2068, 65},
    kExecutable{2133, 261}, kProductVersion{2394, 66};
constexpr size_t kIdentitySize = kQORIdentityRecordSize;

void PutText(BYTE* record, RecordField f, const char* text) {
  const size_t n = std::min(std::strlen(text), f.size - 1);
  std::memcpy(record + f.offset, text, n);
  record[f.offset + n] = 0;
}
void PutWord(BYTE* record, RecordField f, DWORD v) { std::memcpy(record + f.offset, &v, 4); }
DWORD GetWord(const BYTE* record, RecordField f) {
  DWORD v = 0;
  std::memcpy(&v, record + f.offset, 4);
  return v;
}
// A text field of a record from elsewhere, cut to what its field holds
// with a terminator.
std::string GetText(const BYTE* record, RecordField f) {
  const char* p = reinterpret_cast<const char*>(record + f.offset);
  return std::string(p, strnlen(p, f.size - 1));
}

void FillIdentity(BYTE* record) {
  std::memset(record, 0, kIdentitySize);
  const QORApplicationSettings* app = ApplicationSettings();
  PutWord(record, kAppId, static_cast<DWORD>(app->id));
  PutText(record, kName, app->name);
  PutText(record, kVersion, app->version);
  // The application's version name, as the version text gave it at start.
  char versionName[514] = {};
  GetApplicationVersionName(versionName, sizeof versionName);
  PutText(record, kVersionName, versionName);
  PutWord(record, kPublisherId, static_cast<DWORD>(app->publisherId));
  PutWord(record, kRunMode, QORHSProcess()->signedBuild ? 1u : 0u);
  auto settings = std::make_unique<BYTE[]>(kSettingsBlockSize);
  SettingsFromCurrent(settings.get());
  PutWord(record, kSettingsWord, static_cast<DWORD>(SettingsNumber(settings.get(), sigfield::kFirstWord)));
  SecureZeroBlock(settings.get(), kSettingsBlockSize);
  PutText(record, kContainerVersion, "3.7.132");
  PutText(record, kExecutable, QORHSProcess()->executablePath);
  PutText(record, kProductVersion, "2.5.0");
}

// ---- the receiving end ----

// What this instance answers to commands of others: its identity, and the
// script events of its main container.
class ScriptTarget : public InstanceCommandTarget {
 public:
  void GetInfo(InstanceInfo* info) override {
    std::vector<BYTE> record(kIdentitySize, 0);
    FillIdentity(record.data());
    info->appId = GetWord(record.data(), kAppId);
    info->name = GetText(record.data(), kName);
    info->version = GetText(record.data(), kVersion);
    info->versionName = GetText(record.data(), kVersionName);
    info->publisherId = GetWord(record.data(), kPublisherId);
    info->loaderMode = GetWord(record.data(), kRunMode);
    info->signatureWord = GetWord(record.data(), kSettingsWord);
    info->executable = GetText(record.data(), kExecutable);
  }
  bool InstanceMessage(const std::string& text, LONG* result) override {
    JSARRAY args;
    QORArgListAddString(&args, text.c_str());
    return Fire(u"QOROnQORHSInstanceMsg", &args, nullptr, nullptr, result);
  }
  bool UserMessage(LONG id, const std::string& text, bool* isText, std::string* reply, LONG* result) override {
    JSARRAY args;
    QORArgListAddInt(&args, id, QORARG_END);
    QORArgListAddString(&args, text.c_str());
    return Fire(u"QOROnQORHSMessage", &args, isText, reply, result);
  }
  void LateMessage(LONG id) override {
    const SharedHandle<QORBASECONTAINER> container = GetBaseContainer(QORIBCMainContainerWindow());
    if (!QORBaseContainerIsUsable(container)) return;
    JSARRAY args;
    QORArgListAddInt(&args, id, QORARG_END);
    QORArgListAddString(&args, "");
    Raise(container, u"QOROnQORHSMessage", &args, nullptr, QORAPC_COALESCE);
  }

 private:
  // Raises the event in the main container: the page function of its name,
  // as every event of the system; a page that has none may keep its handler
  // on window.external. The delivery's result code.
  static LONG Raise(const SharedHandle<QORBASECONTAINER>& container, const WCHAR* event, JSARRAY* args,
                    VARIANT* answer, DWORD flags) {
    const HWND window = container->window;
    if (QORDeliverAPCNoArgs(window, event, SharedHandle<QORBASECONTAINER>(), QORAPC_RESOLVEONLY) == QORAPC_OK)
      return QORInvokeEvent(window, event, args, answer, flags | QORAPC_EXPAND, nullptr, 0, nullptr,
                            SharedHandle<QORBASECONTAINER>());
    if (container->external == nullptr) return QORAPC_NOTFOUND;
    return CQORDispatchEx::FireEventArgs(flags, container->external, event, args, answer);
  }

  // Raises the event in the main container and waits for its value: a text
  // (when isText is given) or a number (a boolean as 1 or 0).
  static bool Fire(const WCHAR* event, JSARRAY* args, bool* isText, std::string* reply, LONG* result) {
    const SharedHandle<QORBASECONTAINER> container = GetBaseContainer(QORIBCMainContainerWindow());
    if (!QORBaseContainerIsUsable(container)) return false;
    VARIANT answer;
    VariantInit(&answer);
    const LONG code = Raise(container, event, args, &answer, 0);
    if (code == 0) {
      if (answer.vt == VT_BSTR && isText != nullptr) {
        char* text = VariantToAnsi(answer, 0);
        *isText = true;
        reply->assign(text != nullptr ? text : "");
        if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
      } else if (answer.vt == VT_BOOL) {
        *result = answer.boolVal != VARIANT_FALSE ? 1 : 0;
      } else {
        *result = VariantToInt(answer);
      }
    }
    VariantClear(&answer);
    return code == 0;
  }
};

// The own instance text while an id is held (under g_idLock).
std::string g_ownText;

// ---- the sending end ----

// Sends a command with its data buffer to the instance of the entry through
// the instance command block; on an answer the buffer holds it. False when
// the block was not done (with the wait bit: no answer in time).
bool Send(const InstanceEntry& entry, LONG command, std::vector<BYTE>* data, DWORD timeoutMs, DWORD method,
          DWORD* resultCode) {
  *resultCode = 0;
  if (entry.target == nullptr || data->size() > 0x7FFFFFFFu) return false;
  QORHSCommandHeader* header =
      QORHSInstanceSendCommand(entry.text.c_str(), static_cast<int>(data->size()), entry.target, command,
                               reinterpret_cast<char*>(data->data()), timeoutMs, (method & 1) != 0 ? QORHSIC_WAIT : 0);
  if (header == nullptr) return false;
  const bool done = header->state == QORHSMR_STATE_DONE;
  *resultCode = header->result;
  HeapFree(GetProcessHeap(), 0, header);
  return done;
}

// ---- handles ----

// Gives the instance mutex up: released when this thread owns it (the
// creating thread), then closed; a mutex owned by a thread that ends is
// released with it.
void CloseMutex(HANDLE mutex) {
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

void DestroyInstance(QORHANDLE* record) {
  std::lock_guard<std::mutex> g(g_idLock);
  auto it = g_entries.find(record->identity);
  if (it == g_entries.end()) return;
  if (it->second.own && g_mutex != nullptr) {
    CloseMutex(g_mutex);
    g_mutex = nullptr;
    g_ownText.clear();
  }
  g_entries.erase(it);
}

CQORDispatchEx* NewInstanceHandle(const InstanceEntry& entry, DWORD* identity) {
  static const bool installed = [] {
    QORHandleKindProcs procs;
    procs.destroy = DestroyInstance;
    QORHandleSetKindProcs(kQORHandleKindInstance, procs);
    return true;
  }();
  (void)installed;
  {
    std::lock_guard<std::mutex> g(g_idLock);
    *identity = g_nextIdentity++;
    g_entries[*identity] = entry;
  }
  CQORDispatchEx* object = QORCreateHandleObject(nullptr, 0, kQORHandleKindInstance,
                                                 reinterpret_cast<UINT_PTR>(entry.target), *identity,
                                                 SharedHandle<DispatchMemberTable>());
  if (object == nullptr) {
    std::lock_guard<std::mutex> g(g_idLock);
    g_entries.erase(*identity);
  }
  return object;
}

bool EntryOf(const VARIANT* value, SharedHandle<QORHANDLE>* handle, InstanceEntry* entry) {
  if (value == nullptr) return false;
  CQORDispatchEx* object = QORVariantToDispatchEx(*value);
  if (object == nullptr) return false;
  QORHandleOfObject(object, handle);
  object->Release();
  if (!handle->HasObject() || (*handle)->kind != kQORHandleKindInstance) return false;
  std::lock_guard<std::mutex> g(g_idLock);
  auto it = g_entries.find((*handle)->identity);
  if (it == g_entries.end()) return false;
  *entry = it->second;
  return true;
}

void ReturnFailure(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  if (result != nullptr) QORArgListToVariant(result, &list);
}

std::string TextArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* t = VariantToAnsi(*v, 0);
  std::string out = t != nullptr ? t : "";
  if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
  return out;
}

// ---- the members ----

void CreateID(CQORDispatchEx* object, const DISPPARAMS* params, VARIANT* result) {
  const std::string text = InstanceText(TextArg(params, 0).c_str());
  {
    std::lock_guard<std::mutex> g(g_idLock);
    if (g_mutex != nullptr) {
      ReturnFailure(result, kGeneralFailure);
      return;
    }
  }
  HANDLE mutex = CreateMutexA(nullptr, TRUE, text.c_str());
  if (mutex == nullptr) {
    LogPrint("QORHSCreateId: [FAILED] - QORHSID: \"%s\", Error: %d", text.c_str(), static_cast<int>(GetLastError()));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    LogPrint("QORHSCreateId: [ALREADY EXISTE] - QORHSID: \"%s\"", text.c_str());
    ReturnFailure(result, kAlreadyExists);
    return;
  }
  HWND main = QORGetMainWindow();
  InstanceEntry entry{object->owner(), main, text, true};
  DWORD identity = 0;
  CQORDispatchEx* handle = NewInstanceHandle(entry, &identity);
  if (handle == nullptr) {
    CloseMutex(mutex);
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_idLock);
    g_mutex = mutex;
    g_ownText = text;
  }
  if (main != nullptr) SetWindowTextA(main, text.c_str());
  SharedHandle<QORHANDLE> record;
  QORHandleOfObject(handle, &record);
  QORHandleTableAddRef(1, nullptr, record);
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    g_own = record;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, handle, QORARG_END);
  handle->Release();
  if (result != nullptr) QORArgListToVariant(result, &list);
  LogPrint("QORHSCreateId: [OK] - QORHSID: \"%s\"", text.c_str());
}

LONG CloseID(const DISPPARAMS* params) {
  SharedHandle<QORHANDLE> handle;
  InstanceEntry entry;
  if (!EntryOf(QORHSArg(params, 0), &handle, &entry)) {
    LogPrint("QORHSCloseId: [INVALID]");
    return kGeneralFailure;
  }
  if (QORHandleDestroy(TRUE, handle) == 0) return kGeneralFailure;
  LogPrint("QORHSCloseId: [CLOSED] - QORHSID: \"%s\"", entry.text.c_str());
  // Closing any instance handle, also one found with QORHSGetID, gives this
  // instance's id up.
  if (HWND main = QORGetMainWindow()) SetWindowTextA(main, kMainWindowTitle);
  SharedHandle<QORHANDLE> own;
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    own = g_own;
    g_own.Release();
  }
  // The count the claim added for the process keeps the own handle alive no
  // longer; the page's own handle object still closes it.
  if (own.HasObject() && !entry.own) QORHandleTableAddRef(-1, nullptr, own);
  {
    std::lock_guard<std::mutex> g(g_idLock);
    if (g_mutex != nullptr) {
      CloseMutex(g_mutex);
      g_mutex = nullptr;
    }
    g_ownText.clear();
  }
  return kNoError;
}

void GetID(CQORDispatchEx* object, const DISPPARAMS* params, VARIANT* result) {
  const std::string text = InstanceText(TextArg(params, 0).c_str());
  if (const VARIANT* n = QORHSArg(params, 1)) (void)VariantToInt(*n);
  // A main window of this process or, through the desktop bus, of another.
  HWND found = FindWindowA(kMainWindowTitle, text.c_str());
  if (found == nullptr) {
    LogPrint("QORHSGetId: [FAILED] - QORHSID: \"%s\"", text.c_str());
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  LogPrint("QORHSGetId: [FOUND] - QORHSID: \"%s\"", text.c_str());
  InstanceEntry entry{object->owner(), found, text, false};
  DWORD identity = 0;
  CQORDispatchEx* handle = NewInstanceHandle(entry, &identity);
  if (handle == nullptr) {
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  std::vector<BYTE> record(kIdentitySize, 0);
  DWORD code = 0;
  const bool answered = Send(entry, -1, &record, kGetInfoTimeoutMs, 1, &code);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, handle, QORARG_END);
  handle->Release();
  if (answered) {
    LogPrint("QORHSGetId: [GOT INFO] - QORHSID: \"%s\", Result: %08X", text.c_str(), static_cast<unsigned>(code));
    if (code == 0) {
      QORHSIdentityToList(record.data(), record.size(), &list);
    }
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
}

void SendMessageMember(const DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  InstanceEntry entry;
  if (!EntryOf(QORHSArg(params, 0), &handle, &entry)) {
    LogPrint("QORHSSendMessage: [INVALID] Command Handle");
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  const VARIANT* c = QORHSArg(params, 1);
  const LONG command = c != nullptr ? VariantToInt(*c) : 0;
  if (command < 0) {
    LogPrint("QORHSSendMessage: [INVALID] Command Id");
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  const std::string message = TextArg(params, 2);
  const VARIANT* t = QORHSArg(params, 3);
  const VARIANT* m = QORHSArg(params, 4);
  const LONG timeout = t != nullptr ? VariantToInt(*t) : 0;
  const DWORD method = m != nullptr ? static_cast<DWORD>(VariantToInt(*m)) : 0;
  // The buffer holds the text and its terminator; a longer text is refused.
  if (message.size() >= 65536) {
    LogPrint("QORHSSendMessage: [FAILED] - QORHSID: \"%s\", Id: %08X, Msg: (%u bytes, too long)", entry.text.c_str(),
             static_cast<unsigned>(command), static_cast<unsigned>(message.size()));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  std::vector<BYTE> buffer(65536, 0);
  std::memcpy(buffer.data(), message.data(), message.size());
  DWORD code = 0;
  const bool answered = Send(entry, command, &buffer, static_cast<DWORD>(timeout), method, &code);
  if (!answered) {
    LogPrint("QORHSSendMessage: [FAILED] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method));
    ReturnFailure(result, kGeneralFailure);
    return;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  const std::string answer(reinterpret_cast<const char*>(buffer.data()), strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
  if (!answer.empty()) {
    QORArgListAddString(&list, answer.c_str());
    LogPrint("QORHSSendMessage: [OK] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X - Result: \"%s\"",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method), answer.c_str());
  } else {
    QORArgListAddDouble(&list, QORARG_END, static_cast<double>(code));
    LogPrint("QORHSSendMessage: [OK] - QORHSID: \"%s\", Id: %08X, Msg: \"%s\", Timeout: %d, Method: %08X - Result: %08X",
             entry.text.c_str(), static_cast<unsigned>(command), message.c_str(), static_cast<int>(timeout),
             static_cast<unsigned>(method), static_cast<unsigned>(code));
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
}

}  // namespace

void QORHSRegisterInstanceMembers(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"QORHSCreateID", object, DISPID_QORHS_CREATEID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSCloseID", object, DISPID_QORHS_CLOSEID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSGetID", object, DISPID_QORHS_GETID, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORHSSendMessage", object, DISPID_QORHS_SENDMESSAGE, QORMEMBER_METHOD);
}

HRESULT QORHSInvokeInstanceMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                   VARIANT* result) {
  UINT count = 0;
  switch (id) {
    case DISPID_QORHS_CREATEID:
    case DISPID_QORHS_CLOSEID:
      count = 1;
      break;
    case DISPID_QORHS_GETID:
      count = 2;
      break;
    case DISPID_QORHS_SENDMESSAGE:
      count = 5;
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  const HRESULT hr = QORHSCheckCall(flags, params, count, count);
  if (hr != S_OK) return hr;
  switch (id) {
    case DISPID_QORHS_CREATEID:
      CreateID(object, params, result);
      break;
    case DISPID_QORHS_CLOSEID:
      QORHSReturnInt(result, CloseID(params));
      break;
    case DISPID_QORHS_GETID:
      GetID(object, params, result);
      break;
    default:
      SendMessageMember(params, result);
      break;
  }
  return S_OK;
}

BOOL QORHSInstanceCommandHook(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (msg != InstanceNotifyMessage() || msg == 0) return FALSE;
  *result = 0;
  // The block is named after the id this instance holds: without one there is
  // nothing to open. With one, every command is answered: while no main
  // container can take it, with result 2 (information queries still get
  // their record), so the sender is not left to time out.
  std::string own;
  {
    std::lock_guard<std::mutex> g(g_idLock);
    own = g_ownText;
  }
  if (own.empty()) {
    LogPrint("QORHSInstanceReceiveCommand: [FAILED] Id: %d - Invalid State", static_cast<int>(lParam));
    return TRUE;
  }
  const HWND container = QORIBCMainContainerWindow();
  if (container == nullptr || !IsWindow(container)) {
    LogPrint("QORHSInstanceReceiveCommand: [FAILED] Id: %d, QORHSID: \"%s\" - Invalid Container",
             static_cast<int>(lParam), own.c_str());
  }
  ScriptTarget target;
  ReceiveInstanceCommand(own.c_str(), wParam, lParam, &target);
  return TRUE;
}

BOOL QORHSInstanceIdHeld() {
  std::lock_guard<std::mutex> g(g_idLock);
  return g_mutex != nullptr ? TRUE : FALSE;
}

void QORHSReleaseInstanceId() {
  {
    std::lock_guard<std::mutex> g(g_idLock);
    if (g_mutex != nullptr) {
      CloseMutex(g_mutex);
      g_mutex = nullptr;
    }
    g_ownText.clear();
  }
  SharedHandle<QORHANDLE> own;
  {
    std::lock_guard<std::mutex> g(g_ownLock);
    own = g_own;
    g_own.Release();
  }
  if (own.HasObject()) QORHandleDestroy(TRUE, own);
}

BOOL QORHSIdentityToList(const BYTE* r, size_t size, JSARRAY* list) {
  if (r == nullptr || size < kIdentitySize) return FALSE;
  QORArgListAddUInt(list, GetWord(r, kAppId), QORARG_END);
  QORArgListAddString(list, GetText(r, kName).c_str());
  QORArgListAddString(list, GetText(r, kVersion).c_str());
  QORArgListAddString(list, GetText(r, kVersionName).c_str());
  QORArgListAddUInt(list, GetWord(r, kPublisherId), QORARG_END);
  QORArgListAddUInt(list, GetWord(r, kRunMode), QORARG_END);
  QORArgListAddUInt(list, GetWord(r, kSettingsWord), QORARG_END);
  QORArgListAddString(list, GetText(r, kContainerVersion).c_str());
  QORArgListAddString(list, GetText(r, kExecutable).c_str());
  QORArgListAddString(list, GetText(r, kProductVersion).c_str());
  return TRUE;
}
