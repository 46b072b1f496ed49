// The dialog and debugging members of the system group (see dialog_members.h).
#include "htmlhost/members/dialog_members.h"

#include "core/bstr_helpers.h"
#include "core/comptr.h"
#include "core/diag.h"
#include "core/heap.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/dialog_texts.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "services/netmonitor.h"
#include "ui/container_record.h"

#include <plat/commdlg.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves the script members for choosing files and folders, for debug output and for the network
// test flags. A chooser fills a job record on the calling thread and hands it to a new thread that
// runs the modal dialog, so script gets 0 or 1 at once and the choice arrives later through its
// callback. The job belongs to that thread, which delivers the choice or drops the callback and
// then frees the record. The thread count and the debug window are shared between threads and
// therefore atomic.
constexpr DISPID DISPID_QORHS_SHOWCOLORPICKER = 15200;
constexpr DISPID DISPID_QORHS_SELECTOPENFILENAME = 15201;
constexpr DISPID DISPID_QORHS_SELECTSAVEFILENAME = 15202;
constexpr DISPID DISPID_QORHS_SELECTOPENFOLDERNAME = 15203;
constexpr DISPID DISPID_QORHS_SHOWDEBUGWINDOW = 1047;
constexpr DISPID DISPID_QORHS_OUTPUTDEBUGSTRING = 1048;
constexpr DISPID DISPID_QORHS_SETTESTMETHOD = 1050;

// The choice's buffer: 8192 characters the dialog may fill, with spare room.
constexpr DWORD kFileBufferSize = 8192;
constexpr size_t kFileBufferSpare = 9217;

// One row serves both registration and the argument check. Minimum and maximum are equal in each
// row, so the counts are exact.
struct DialogMember {
  const char16_t* name;
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
};
constexpr DialogMember kDialogMembers[] = {
    {u"QORShowColorPicker", DISPID_QORHS_SHOWCOLORPICKER, 1, 1},
    {u"QORSelectOpenFileName", DISPID_QORHS_SELECTOPENFILENAME, 6, 6},
    {u"QORSelectSaveFileName", DISPID_QORHS_SELECTSAVEFILENAME, 6, 6},
    {u"QORSelectOpenFolderName", DISPID_QORHS_SELECTOPENFOLDERNAME, 4, 4},
    {u"QORShowDebugWindow", DISPID_QORHS_SHOWDEBUGWINDOW, 0, 0},
    {u"QOROutputDebugString", DISPID_QORHS_OUTPUTDEBUGSTRING, 3, 3},
    {u"QORSetTestMethod", DISPID_QORHS_SETTESTMETHOD, 1, 1},
};

// Dialog threads under way: raised before a thread is created, lowered as its last step or when
// creation fails.
std::atomic<LONG> g_threads{0};
std::atomic<QORDebugWindowCreator> g_debugCreator{nullptr};
std::atomic<HWND> g_debugWindow{nullptr};

// A script argument as a heap-free text ("" for none).
std::string ArgText(const VARIANT* v, bool path = false) {
  if (v == nullptr) return "";
  char* text = path ? VariantToPath(*v, 0, FALSE) : VariantToAnsi(*v, 0);
  if (text == nullptr) return "";
  std::string out(text);
  // The text has been copied by now, so callers never have to free anything.
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

// The callback: a function name, or for a script object the decimal cookie
// of its entry in the global interface table, which call delivery revokes.
std::u16string CallbackOf(const VARIANT* v) {
  if (v != nullptr && v->vt == VT_DISPATCH && v->pdispVal != nullptr) {
    const DWORD cookie = GITRegisterInterface(v->pdispVal);
    // A failed registration becomes the empty callback, which Deliver treats as having no
    // receiver.
    if (cookie == 0) return u"";
    // The largest 32-bit cookie, 4294967295, needs ten digits and the terminator, so 16 is enough.
    char text[16];
    std::snprintf(text, sizeof text, "%u", cookie);
    return std::u16string(text, text + std::strlen(text));
  }
  if (v == nullptr || v->vt != VT_BSTR || v->bstrVal == nullptr) return u"";
  return std::u16string(v->bstrVal, SysStringLen(v->bstrVal));
}

// A script function name cannot begin with a digit, so the first character is enough to tell a
// cookie from a name.
bool IsCookieText(const std::u16string& callback) {
  return !callback.empty() && callback[0] >= u'0' && callback[0] <= u'9';
}

// A choice that reaches nobody still gives back its cookie.
void DropCallback(const std::u16string& callback) {
  if (!IsCookieText(callback)) return;
  DWORD cookie = 0;
  // Rebuilds the number digit by digit: "257" gives 2, then 25, then 257.
  for (char16_t c : callback) {
    if (c < u'0' || c > u'9') break;
    cookie = cookie * 10 + static_cast<DWORD>(c - u'0');
  }
  RevokeGITCookie(cookie);
}

// Hands the text to the callback on the owner's container thread: a
// coalesced call without the container object as first argument.
void Deliver(HWND owner, const std::u16string& callback, const std::string& text) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(owner);
  // The container may have gone while the dialog was open, so it is looked up only now. Without
  // one the cookie is given back instead of being handed on.
  if (!container.HasObject() || callback.empty()) {
    DropCallback(callback);
    return;
  }
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_BSTR;
  argument.bstrVal = AnsiToBSTR(text.c_str());
  QORDeliverAPC(container->window, callback.c_str(), nullptr, container, &argument, nullptr,
                QORAPC_COALESCE | QORAPC_NOIBC, nullptr, 0, nullptr);
}

// ---- the file dialogs ----

struct FileDialogJob {
  // The dialog structure points into the title, filter and file members, so the record must stay
  // where it is, with those members unchanged in size, until the dialog returns.
  HWND owner = nullptr;
  std::string title;
  std::string filter;  // the dialog's list form
  std::vector<char> file;
  std::u16string callback;
  OPENFILENAMEA ofn{};
};

// Hands the choice in the record's buffer to its callback and frees the
// record; 1.
DWORD QORFileDialogDeliverResult(FileDialogJob* job) {
  // The buffer may hold a list of any length up to its size: the text grows
  // with it, so a long multiple selection arrives whole.
  Deliver(job->owner, job->callback, QORFileChoiceText(job->file.data(), job->file.size(), job->ofn.nFileExtension));
  delete job;
  return 1;
}

// Both file-dialog threads: 1 when a choice was delivered, 0 when the user
// cancelled (the record is freed and its cookie given back).
DWORD RunFileDialog(FileDialogJob* job, BOOL (*dialog)(LPOPENFILENAMEA)) {
  // The shell parts of the dialog use COM, which has to be initialized on the very thread that
  // shows it. OleUninitialize below balances this call.
  OleInitialize(nullptr);
  DWORD delivered = 0;
  // A zero return covers a dialog error as well as cancelling; both end without a call to script.
  if (dialog(&job->ofn)) {
    delivered = QORFileDialogDeliverResult(job);
  } else {
    DropCallback(job->callback);
    delete job;
  }
  OleUninitialize();
  // Lowered last, so a count of 0 means that no thread still works on a job.
  g_threads.fetch_sub(1);
  return delivered;
}

DWORD QOROpenFileDialogThread(void* param) {
  return RunFileDialog(static_cast<FileDialogJob*>(param), GetOpenFileNameA);
}

DWORD QORSaveFileDialogThread(void* param) {
  return RunFileDialog(static_cast<FileDialogJob*>(param), GetSaveFileNameA);
}

// ---- the folder dialog ----

struct FolderBrowseParams {
  // info points at display, at the instruction text and, through lParam, at the record itself, so
  // the record must outlive the dialog.
  HWND owner = nullptr;
  std::string caption;
  std::string instruction;
  std::u16string callback;
  char display[MAX_PATH + 3] = {};
  BROWSEINFOA info{};
};

// A caption replaces the dialog's own title; an empty one leaves it.
int FolderInitialized(HWND dialog, UINT msg, LPARAM, LPARAM data) {
  // BFFM_INITIALIZED arrives once the dialog's window exists. The caption has to be set then,
  // because BROWSEINFO has no field for it: its lpszTitle is the text above the folder tree.
  if (msg != BFFM_INITIALIZED) return 0;
  const std::string& caption = reinterpret_cast<FolderBrowseParams*>(data)->caption;
  if (!caption.empty()) SetWindowTextA(dialog, caption.c_str());
  return 0;
}

DWORD QORBrowseFolderThread(void* param) {
  auto* job = static_cast<FolderBrowseParams*>(param);
  OleInitialize(nullptr);
  LPITEMIDLIST list = SHBrowseForFolderA(&job->info);
  if (list != nullptr) {
    char path[MAX_PATH + 3] = {};
    // Items outside the file system, such as virtual folders, have no path. Choosing one counts as
    // no choice and gives the cookie back.
    if (SHGetPathFromIDListA(list, path)) Deliver(job->owner, job->callback, path);
    else DropCallback(job->callback);
    // The shell allocated the item list and leaves freeing it to the caller.
    ILFree(list);
  } else {
    DropCallback(job->callback);
  }
  delete job;
  OleUninitialize();
  g_threads.fetch_sub(1);
  return 0;
}

// Starts the thread, which owns the job from then on; false (the job freed
// and its cookie given back) when no thread could start.
template <class Job>
bool StartThread(DWORD (*routine)(void*), Job* job) {
  // Counted before the thread exists: a quick thread could otherwise lower the count before it was
  // raised.
  g_threads.fetch_add(1);
  HANDLE thread = CreateThread(nullptr, 0, routine, job, 0, nullptr);
  if (thread == nullptr) {
    g_threads.fetch_sub(1);
    DropCallback(job->callback);
    delete job;
    return false;
  }
  // Closing the handle does not stop the thread; nothing waits for it. The job may already be
  // freed here, so it must not be touched after a successful start.
  CloseHandle(thread);
  return true;
}

bool QOROpenFileDialogStart(FileDialogJob* job) { return StartThread(QOROpenFileDialogThread, job); }
bool QORSaveFileDialogStart(FileDialogJob* job) { return StartThread(QORSaveFileDialogThread, job); }
bool QORFileDialogThreadStart(FolderBrowseParams* job) { return StartThread(QORBrowseFolderThread, job); }

// Reads all script arguments before the thread starts, since params is only good during the call.
// The answer tells whether the dialog thread started (0) or not (1), not what the user chose.
LONG SelectFile(HWND owner, const DISPPARAMS* params, bool save) {
  auto* job = new FileDialogJob;
  job->owner = owner;
  job->callback = CallbackOf(QORHSArg(params, 0));
  job->title = ArgText(QORHSArg(params, 1));
  job->filter = QORDialogFilterList(ArgText(QORHSArg(params, 2)));
  const VARIANT* index = QORHSArg(params, 3);
  const std::string initial = ArgText(QORHSArg(params, 4), true);
  const VARIANT* options = QORHSArg(params, 5);
  // The buffer gets 9218 zero bytes while the dialog is told of 8192, so text it fills to the
  // limit is still followed by zeros.
  job->file.assign(kFileBufferSpare + 1, '\0');
  // The initial name is cut to 8191 characters, which keeps at least one zero behind it within the
  // size the dialog knows.
  std::memcpy(job->file.data(), initial.data(), std::min<size_t>(initial.size(), kFileBufferSize - 1));
  // The pointers are taken only after the texts have their final values, because a later
  // assignment could move their storage.
  OPENFILENAMEA& ofn = job->ofn;
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = job->filter.empty() ? nullptr : job->filter.c_str();
  ofn.nFilterIndex = index != nullptr ? static_cast<DWORD>(VariantToInt(*index)) : 0;
  ofn.lpstrFile = job->file.data();
  ofn.nMaxFile = kFileBufferSize;
  ofn.lpstrTitle = job->title.c_str();
  // The options argument affects the open dialog only; saving uses fixed flags.
  ofn.Flags = save ? kQORSaveDialogFlags : QOROpenDialogFlags(options != nullptr ? VariantToInt(*options) : 0);
  return (save ? QORSaveFileDialogStart(job) : QOROpenFileDialogStart(job)) ? 0 : 1;
}

LONG SelectFolder(HWND owner, const DISPPARAMS* params) {
  auto* job = new FolderBrowseParams;
  job->owner = owner;
  job->callback = CallbackOf(QORHSArg(params, 0));
  job->caption = ArgText(QORHSArg(params, 1));
  job->instruction = ArgText(QORHSArg(params, 2));
  const VARIANT* options = QORHSArg(params, 3);
  BROWSEINFOA& info = job->info;
  info.hwndOwner = owner;
  info.pszDisplayName = job->display;
  info.lpszTitle = job->instruction.c_str();
  info.ulFlags = QORFolderDialogFlags(options != nullptr ? VariantToInt(*options) : 0);
  info.lpfn = FolderInitialized;
  // Hands the job to FolderInitialized, which reads the caption from it.
  info.lParam = reinterpret_cast<LPARAM>(job);
  return QORFileDialogThreadStart(job) ? 0 : 1;
}

// ---- debugging ----

LONG OutputDebugText(const DISPPARAMS* params) {
  const VARIANT* text = QORHSArg(params, 2);
  char* t = text != nullptr ? VariantToAnsi(*text, 0) : nullptr;
  if (t == nullptr) return 2;
  // A text that begins with '#' goes out unchanged; any other gets the prefix, so "ready" becomes
  // "[QOR] ready".
  std::string line = t[0] == '#' ? std::string(t) : "[QOR] " + std::string(t);
  HeapFree(GetProcessHeap(), 0, t);
  const VARIANT* id = QORHSArg(params, 0);
  const VARIANT* code = QORHSArg(params, 1);
  HWND window = g_debugWindow.load();
  // The line is passed as an argument of "%s", never as the format, so percent signs in script
  // text stay plain characters. Without a live debug window the text is dropped and the answer is
  // still 0.
  if (window != nullptr && IsWindow(window))
    PostTextMessage(id != nullptr ? VariantToInt(*id) : 0, nullptr, window, code != nullptr ? VariantToInt(*code) : 0,
                    "%s", line.c_str());
  return 0;
}

void ShowDebugWindow() {
  HWND window = g_debugWindow.load();
  // A live window is reused. If it was destroyed or never made, the creator is asked for a new
  // one; without a creator null is stored and nothing is shown.
  if (window == nullptr || !IsWindow(window)) {
    QORDebugWindowCreator creator = g_debugCreator.load();
    window = creator != nullptr ? creator() : nullptr;
    g_debugWindow.store(window);
  }
  if (window == nullptr) return;
  RECT r{};
  GetWindowRect(window, &r);
  SetWindowPos(window, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER);
  ShowWindow(window, SW_SHOW);
}

HRESULT DialogMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, IServiceProvider*) {
  // While the object is being constructed the callback is called to add its names, not to run a
  // member, so id and params are not looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const DialogMember& m : kDialogMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  const DialogMember* member = nullptr;
  for (const DialogMember& m : kDialogMembers) {
    if (m.id == id) member = &m;
  }
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, member->minArgs, member->maxArgs);
  if (hr != S_OK) return hr;
  switch (id) {
    case DISPID_QORHS_SHOWCOLORPICKER:
      // Shows nothing: the colour comes back as it went in.
      if (result != nullptr) {
        VariantInit(result);
        result->vt = VT_UI4;
        const VARIANT* colour = QORHSArg(params, 0);
        result->ulVal = colour != nullptr ? static_cast<ULONG>(VariantToInt(*colour)) : 0;
      }
      break;
    case DISPID_QORHS_SELECTOPENFILENAME:
    case DISPID_QORHS_SELECTSAVEFILENAME:
      QORHSReturnInt(result, SelectFile(object->owner(), params, id == DISPID_QORHS_SELECTSAVEFILENAME));
      break;
    case DISPID_QORHS_SELECTOPENFOLDERNAME:
      QORHSReturnInt(result, SelectFolder(object->owner(), params));
      break;
    case DISPID_QORHS_SHOWDEBUGWINDOW:
      ShowDebugWindow();
      QORHSReturnInt(result, 0);
      break;
    case DISPID_QORHS_OUTPUTDEBUGSTRING:
      QORHSReturnInt(result, OutputDebugText(params));
      break;
    // Only DISPID_QORHS_SETTESTMETHOD gets here, since the table lookup has already refused ids it
    // does not hold.
    default:
      // The connection monitors read it as their probes' test flags.
      if (const VARIANT* number = QORHSArg(params, 0))
        SetNetworkProbeTestFlags(static_cast<DWORD>(VariantToInt(*number)));
      QORHSReturnInt(result, 0);
      break;
  }
  return S_OK;
}

}  // namespace

void QORInstallDialogMembers() { QORHSAddSystemPart(DialogMembers); }
LONG QORDialogThreadsRunning() { return g_threads.load(); }
void QORSetDebugWindowCreator(QORDebugWindowCreator creator) { g_debugCreator.store(creator); }
void QORSetDebugWindow(HWND window) { g_debugWindow.store(window); }
HWND QORDebugWindow() {
  // A destroyed window is reported as null, though its old handle stays stored until
  // ShowDebugWindow or QORSetDebugWindow replaces it.
  HWND window = g_debugWindow.load();
  return window != nullptr && IsWindow(window) ? window : nullptr;
}
