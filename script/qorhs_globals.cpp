// The page's global vocabulary (see qorhs_globals.h).
#include "script/qorhs_globals.h"

#include "script/injection.h"

#include <plat/ole.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {


// Writing order: the window object's constants first, then the script
// object's (the classes are written between them, see QORHSWriteGlobals).
const QORGlobalConstant kConstants[] = {
    {u"QORREADYSTATE_INITIALIZED", 10, nullptr},
    {u"QORREADYSTATE_LOADING", 20, nullptr},
    {u"QORREADYSTATE_LOADED", 30, nullptr},
    {u"QORREADYSTATE_INTERACTIVE", 40, nullptr},
    {u"QORREADYSTATE_ABORTED", 50, nullptr},
    {u"QORREADYSTATE_COMPLETE", 60, nullptr},
    {u"QORERROR_NOERROR", 0, nullptr},
    {u"QORERROR_NOACTION", 0, nullptr},
    {u"QORERROR_GENERALFAILURE", 2, nullptr},
    {u"QORERROR_INVALIDARGUMENT", 1, nullptr},
    {u"QORERROR_UNAUTHORIZED", 101, nullptr},
    {u"QORERROR_FORBIDDEN", 102, nullptr},
    {u"QORERROR_TEMPORARILYUNAVAILABLE", 103, nullptr},
    {u"QORERROR_NOTFOUND", 104, nullptr},
    {u"QORERROR_ALREADYEXISTS", 105, nullptr},
    {u"QORERROR_INCOMPATIBLE", 106, nullptr},
    {u"QORERROR_OUTOFRANGE", 107, nullptr},
    {u"QORERROR_TIMEOUT", 201, nullptr},
    {u"QORERROR_TRYAGAIN", 202, nullptr},
    {u"QORERROR_TOOBRIEF", 203, nullptr},
    {u"QORERROR_OPENED", 301, nullptr},
    {u"QORERROR_CLOSED", 302, nullptr},
    {u"QORERROR_ABORTED", 303, nullptr},
    {u"QORERROR_STOPPED", 304, nullptr},
    {u"QORERROR_ACCEPTED", 305, nullptr},
    {u"QORERROR_MOVED", 306, nullptr},
    {u"QORERROR_CANCELLED", 307, nullptr},
    {u"QORERROR_QUEUED", 308, nullptr},
    {u"QORERROR_NOTPREPARED", 309, nullptr},
    {u"QORERROR_TERMINATED", 310, nullptr},
    {u"QORERROR_UNEXPECTED", 311, nullptr},
    {u"QORERROR_DISABLED", 312, nullptr},
    {u"QORERROR_PENDING", 401, nullptr},
    {u"QORERROR_TRYING", 402, nullptr},
    {u"QORERROR_NOTACCEPTABLE", 501, nullptr},
    {u"QORERROR_NOTAPPLICABLE", 502, nullptr},
    {u"QORERROR_NOTSUPPORTED", 503, nullptr},
    {u"QORERROR_NOTALLOWED", 504, nullptr},
    {u"QORERROR_NOTIMPLEMENTED", 505, nullptr},
    {u"QORERROR_CREATING", 601, nullptr},
    {u"QORERROR_OPENING", 602, nullptr},
    {u"QORERROR_READING", 603, nullptr},
    {u"QORERROR_WRITING", 604, nullptr},
    {u"QORERROR_CLOSING", 605, nullptr},
    {u"QORERROR_NODATA", 701, nullptr},
    {u"QORERROR_UNDEFINED", 0x2000, nullptr},
    {u"QORACTION_CONTINUE", 0x2001, nullptr},
    {u"QORACTION_CANCEL", 0x2002, nullptr},
    {u"QORACTION_IGNORE", 0x2003, nullptr},
    {u"WB_MODAL", 0x1, nullptr},
    {u"WB_VISIBLE", 0x2, nullptr},
    {u"WB_ALLOWSRENAVIGATION", 0x4, nullptr},
    {u"WB_USESPLASH", 0x8, nullptr},
    {u"WB_CENTERONDESKTOP", 0x10, nullptr},
    {u"WB_SIZERELATIVETOCONTAINER", 0x20, nullptr},
    {u"WB_QORLOADERWINDOW", 0x80, nullptr},
    {u"WB_DONTMOVEFRAME", 0x100, nullptr},
    {u"WB_ALLOWSSCROLLBAR", 0x400, nullptr},
    {u"WB_ROOTWINDOW", 0x800, nullptr},
    {u"WB_ALLOWSMINIMIZE", 0x1000, nullptr},
    {u"WB_ALLOWSMAXIMIZE", 0x2000, nullptr},
    {u"WB_ASYNC", 0x4000, nullptr},
    {u"WB_ALLOWSFULLSCREEN", 0x8000, nullptr},
    {u"WB_ALLOWSRESIZEGRIP", 0x10000, nullptr},
    {u"WB_DENYCLOSE", 0x20000, nullptr},
    {u"WB_SEPARATEDTHREAD", 0x80000, nullptr},
    {u"WB_ALLOWSQOR", 0x100000, nullptr},
    {u"WB_EXCLUSIVE", 0x200000, nullptr},
    {u"WB_ALLOWSTITLEICON", 0x800000, nullptr},
    {u"WB_WAITRENDERCOMPLETE", 0x1000000, nullptr},
    {u"WB_SYSTEMAPPWINDOW", 0x2000000, nullptr},
    {u"WB_MAINWINDOW", 0x4000000, nullptr},
    // Pages use these two names with their trailing blank.
    {u"WB_USEADDRESSASCODE ", 0x8000000, nullptr},
    {u"WB_TRACKCHILDREN ", 0x10000000, nullptr},
    {u"WB_ALWAYSHIDDEN", 0x40000000, nullptr},
    {u"WB_TOPWINDOW", 0x80000000, nullptr},
    {u"WB_STARTMAXIMIZED", 0x40000, nullptr},
    {u"WB_STARTMINIMIZED", 0x400000, nullptr},
    // Script global object.
    {u"HKEY_CLASSES_ROOT", 0x80000000, nullptr},
    {u"HKEY_CURRENT_USER", 0x80000001, nullptr},
    {u"HKEY_LOCAL_MACHINE", 0x80000002, nullptr},
    {u"HKEY_USERS", 0x80000003, nullptr},
    {u"HKEY_PERFORMANCE_DATA", 0x80000004, nullptr},
    {u"HKEY_PERFORMANCE_TEXT", 0x80000050, nullptr},
    {u"HKEY_PERFORMANCE_NLSTEXT", 0x80000060, nullptr},
    {u"HKEY_CURRENT_CONFIG", 0x80000005, nullptr},
    {u"HKEY_DYN_DATA", 0x80000006, nullptr},
    {u"QORREG_OPEN", 0, nullptr},
    {u"QORREG_CREATE", 1, nullptr},
    {u"QORREG_SAM_READ", 0x10000000, nullptr},
    {u"QORREG_SAM_WRITE", 0x20000000, nullptr},
    {u"QORREG_SAM_ALLACCESS", 0x80000000, nullptr},
    {u"QORREG_ENUM_RECURSIVE", 1, nullptr},
    {u"QORHTTP_REQUEST", 1, nullptr},
    {u"QORHTTP_RESPONSE", 2, nullptr},
    {u"QORHTTP_AUTO", 0, nullptr},
    {u"QORHTTP_DIRECT", 1, nullptr},
    {u"QORHTTP_PROXY", 3, nullptr},
    {u"QORHTTP_AUTONOJSINS", 4, nullptr},
    {u"QORHTTP_FROMCACHE", 0x1000000, nullptr},
    {u"QORHTTP_OFFLINE", 0x1000000, nullptr},
    {u"QORHTTP_TRANSACTIONAL", 1, nullptr},
    {u"QORHTTP_STREAMED", 2, nullptr},
    {u"QORHTTP_OPEN_HYPERLINK", 0x400, nullptr},
    {u"QORHTTP_OPEN_IGNORE_CERT_CN_INVALID", 0x1000, nullptr},
    {u"QORHTTP_OPEN_IGNORE_CERT_DATE_INVALID", 0x2000, nullptr},
    {u"QORHTTP_OPEN_IGNORE_REDIRECT_TO_HTTP", 0x8000, nullptr},
    {u"QORHTTP_OPEN_IGNORE_REDIRECT_TO_HTTPS", 0x4000, nullptr},
    {u"QORHTTP_OPEN_KEEP_CONNECTION", 0x400000, nullptr},
    {u"QORHTTP_OPEN_ENSURE_OUTPUTFILE", 0x10, nullptr},
    {u"QORHTTP_OPEN_NO_AUTHENTICATION", 0x40000, nullptr},
    {u"QORHTTP_OPEN_NO_AUTO_REDIRECT", 0x200000, nullptr},
    {u"QORHTTP_OPEN_USE_CACHE_IF_FAIL", 0x10000, nullptr},
    {u"QORHTTP_OPEN_DONT_ADD_TO_CACHE", 0x4000000, nullptr},
    {u"QORHTTP_OPEN_NO_COOKIES", 0x80000, nullptr},
    {u"QORHTTP_OPEN_IGNORE_PROXY_CACHE", 0x100, nullptr},
    {u"QORHTTP_OPEN_RELOAD", 0x80000000, nullptr},
    {u"QORHTTP_OPEN_RESYNCHRONIZE", 0x800, nullptr},
    {u"QORHTTP_OPEN_SECURE", 0x800000, nullptr},
    {u"QORHTTP_HEADER_ADD", 0x20000000, nullptr},
    {u"QORHTTP_HEADER_ADD_IF_NEW", 0x10000000, nullptr},
    {u"QORHTTP_SEND_ASYNCH", 1, nullptr},
    {u"QORHTTP_SEND_ENSURE", 2, nullptr},
    {u"QORHTTP_SEND_WAITRESPONSE", 4, nullptr},
    {u"QORHTTP_RECEIVE_FRAGMENT", 1, nullptr},
    {u"QORHTTP_RECEIVE_ALL", 2, nullptr},
    {u"QORHTTP_GETINFO_SYNCH", 1, nullptr},
    {u"QORHTTP_ABORT_WAIT", 1, nullptr},
    {u"QORPKG_TYPE_SINGLE", 0, nullptr},
    {u"QORPKG_TYPE_MULTIPLE", 1, nullptr},
    {u"QORPKG_COMPRESS", 2, nullptr},
    {u"QORPKG_ENCRYPT", 4, nullptr},
    {u"QORPKG_TAGGED", 8, nullptr},
    {u"QORPKG_ENSUREQORRULES", 0x20000000, nullptr},
    // Texts, not numbers: pages compare them with item kinds read as text.
    {u"QORPKG_CONTENT_TYPE_FOLDER", 0, "0"},
    {u"QORPKG_CONTENT_TYPE_FILE", 0, "1"},
    {u"QORPKG_FOLDER_RECURSIVE", 1, nullptr},
    {u"QORPKG_EXTRACT_EXECUTE", 1, nullptr},
    {u"QORPKG_EXTRACT_ROOT", 2, nullptr},
    {u"QORPKG_EXTRACT_RAW_VFS", 4, nullptr},
    {u"QORPKG_EXTRACT_ERROR_NOERROR", 0, nullptr},
    {u"QORPKG_EXTRACT_ERROR_OPENTAG", 1, nullptr},
    {u"QORPKG_EXTRACT_ERROR_CLOSETAG", 2, nullptr},
    {u"QORPKG_EXTRACT_ERROR_RELATIVEPATH", 3, nullptr},
    {u"QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES", 4, nullptr},
    {u"QORPKG_EXTRACT_ERROR_CREATEFOLDER", 5, nullptr},
    {u"QORPKG_EXTRACT_ERROR_CONTENTLENGTH", 6, nullptr},
    {u"QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY", 7, nullptr},
    {u"QORPKG_EXTRACT_ERROR_READDATA", 8, nullptr},
    {u"QORPKG_EXTRACT_ERROR_PREPAREDATA", 9, nullptr},
    {u"QORPKG_EXTRACT_ERROR_SKIPDATA", 10, nullptr},
    {u"QORPKG_EXTRACT_ERROR_WRITEDATA", 11, nullptr},
    {u"QORPKG_EXTRACT_ERROR_LOCATEREFERENCE", 12, nullptr},
    {u"QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA", 13, nullptr},
    {u"QORPKG_EXTRACT_ERROR_READREFERENCEDATA", 14, nullptr},
    {u"QORPKG_EXTRACT_ERROR_PARSEREFERENCE", 15, nullptr},
    {u"QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE", 16, nullptr},
    {u"QORPKG_EXTRACT_ERROR_INVALIDFILE", 17, nullptr},
    {u"QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE", 18, nullptr},
    {u"QORPKG_EXTRACT_ERROR_CREATEFILE", 19, nullptr},
    {u"SQLITE_OK", 0, nullptr},
    {u"SQLITE_ERROR", 1, nullptr},
    {u"SQLITE_INTERNAL", 2, nullptr},
    {u"SQLITE_PERM", 3, nullptr},
    {u"SQLITE_ABORT", 4, nullptr},
    {u"SQLITE_BUSY", 5, nullptr},
    {u"SQLITE_LOCKED", 6, nullptr},
    {u"SQLITE_NOMEM", 7, nullptr},
    {u"SQLITE_READONLY", 8, nullptr},
    {u"SQLITE_INTERRUPT", 9, nullptr},
    {u"SQLITE_IOERR", 10, nullptr},
    {u"SQLITE_CORRUPT", 11, nullptr},
    {u"SQLITE_NOTFOUND", 12, nullptr},
    {u"SQLITE_FULL", 13, nullptr},
    {u"SQLITE_CANTOPEN", 14, nullptr},
    {u"SQLITE_PROTOCOL", 15, nullptr},
    {u"SQLITE_EMPTY", 16, nullptr},
    {u"SQLITE_SCHEMA", 17, nullptr},
    {u"SQLITE_TOOBIG", 18, nullptr},
    {u"SQLITE_CONSTRAINT", 19, nullptr},
    {u"SQLITE_MISMATCH", 20, nullptr},
    {u"SQLITE_MISUSE", 21, nullptr},
    {u"SQLITE_NOLFS", 22, nullptr},
    {u"SQLITE_AUTH", 23, nullptr},
    {u"SQLITE_FORMAT", 24, nullptr},
    {u"SQLITE_RANGE", 25, nullptr},
    {u"SQLITE_NOTADB", 26, nullptr},
    {u"SQLITE_ROW", 100, nullptr},
    {u"SQLITE_DONE", 101, nullptr},
};
// Rows 0 to 77 go to the window object and rows 78 to 188 to the script object. Adding or removing
// a window row means changing this number too, or a constant lands on the wrong object.
constexpr std::size_t kWindowConstants = 78;  // QORREADYSTATE_ through WB_STARTMINIMIZED
// Stops the build when the number of rows changes. It does not check where the window part ends,
// so kWindowConstants has to be looked at by hand.
static_assert(sizeof kConstants / sizeof kConstants[0] == 189, "QORHS_CLSID is the 190th");

using Callbacks = std::pair<QORLookupNameProc, QORInvokeProc>;
// Guards the map below. Whoever calls Classes() must hold it for as long as the map or an iterator
// into it is in use.
std::mutex g_classLock;
std::map<std::u16string, Callbacks>& Classes() {
  // Built on first use, so a subsystem that registers its callbacks during static initialisation
  // already finds a working map.
  static std::map<std::u16string, Callbacks> classes;
  return classes;
}

// The lookup for classes without callbacks of their own. It leaves the name to the object's own
// member lookup and ignores the flags.
HRESULT PlainLookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}
// A class whose subsystem installed no callbacks: it cannot make instances.
HRESULT PlainInvoke(CQORDispatchEx* object, DISPID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                    IServiceProvider*) {
  // Done before any return, so the caller gets an empty variant and not leftover memory, whichever
  // code comes back.
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() != 0) return S_OK;
  // The flags are a bit mask, so construction is tested on its own and first: new on such a class
  // gives E_NOTIMPL, while any other use falls through to member not found.
  if (flags & DISPATCH_CONSTRUCT) return E_NOTIMPL;
  return DISP_E_MEMBERNOTFOUND;
}

// A new class object under its global name; the target's property holds
// the only lasting reference.
void AddClass(IDispatchEx* target, HWND owner, const char16_t* globalName, const char16_t* objectName,
              const char16_t* callbacksOf = nullptr) {
  // The plain pair stands unless a registered one is found, so a class of a subsystem that never
  // registered still exists under its global name.
  Callbacks cb{PlainLookup, PlainInvoke};
  {
    // The inner block ends the lock before the object is made and added. The mutex is not
    // recursive, so a call from there back into QORHSSetClassCallbacks would otherwise hang.
    std::lock_guard<std::mutex> lock(g_classLock);
    // The key is the object name and not the global one: the class that pages know as echo is
    // looked up as QOREcho. A callbacksOf name takes the place of both.
    auto it = Classes().find(callbacksOf != nullptr ? callbacksOf : objectName);
    // The pair is copied out, so later changes to the map do not reach an object that already
    // exists.
    if (it != Classes().end()) cb = it->second;
  }
  CQORDispatchEx* object = CQORDispatchEx::New(objectName, owner, cb.first, cb.second, 0);
  QORGlobalAddObject(target, object, globalName);
  // Gives up the reference from New. After this the object lives only as long as the target, or a
  // script, holds on to it.
  if (object != nullptr) object->Release();
}

// Adds the rows from "from" up to but not including "to"; equal bounds add nothing.
void AddConstants(IDispatchEx* target, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const QORGlobalConstant& c = kConstants[i];
    // A text wins over the number beside it: QORPKG_CONTENT_TYPE_FILE has the value 0 but is added
    // as the text "1".
    if (c.text != nullptr) {
      QORGlobalAddString(target, c.name, c.text);
    } else {
      // Values with the top bit set turn negative in the cast: 0x80000000, as in HKEY_CLASSES_ROOT
      // and WB_TOPWINDOW, reaches the script as -2147483648. The bits stay the same, so masks
      // still work.
      QORGlobalAddInt(target, c.name, static_cast<LONG>(c.value));
    }
  }
}

}  // namespace

// Hands out the table itself, which is static and must not be freed. Either count may be left out
// by passing null; the window count is how many of the leading rows belong to the window object.
const QORGlobalConstant* QORGlobalConstants(std::size_t* count, std::size_t* windowCount) {
  if (count != nullptr) *count = sizeof kConstants / sizeof kConstants[0];
  if (windowCount != nullptr) *windowCount = kWindowConstants;
  return kConstants;
}

// Sets, replaces or removes the callbacks for one class name. AddClass reads them when it makes
// the class object, so a subsystem must register before QORHSWriteGlobals runs for a page; objects
// made earlier keep the pair they were given.
void QORHSSetClassCallbacks(const char16_t* objectName, QORLookupNameProc lookup, QORInvokeProc invoke) {
  if (objectName == nullptr) return;
  std::lock_guard<std::mutex> lock(g_classLock);
  // Half a pair is never stored: if either callback is null the entry goes away, and objects made
  // from then on fall back to the plain pair. Erasing a name that was never registered does
  // nothing.
  if (lookup == nullptr || invoke == nullptr) {
    Classes().erase(objectName);
  } else {
    Classes()[objectName] = Callbacks{lookup, invoke};
  }
}

// Fills a page's two global objects. The window gets its classes and the leading rows of the
// table; the script object gets its classes with the remaining rows written between them, group by
// group. Either target may be null and is then skipped. Each call makes new class objects that
// belong to the given owner.
void QORHSWriteGlobals(HWND owner, IDispatchEx* window, IDispatchEx* script) {
  if (window != nullptr) {
    // This text is not in the table, which is why it comes on top of the 189 rows there.
    QORGlobalAddString(window, u"QORHS_CLSID", "3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01");
    AddClass(window, owner, u"prompt", u"QORPrompt");
    AddClass(window, owner, u"QORHSObjectScope", u"QORHSObjectScope");
    AddClass(window, owner, u"QORHSGlobal", u"QORHSGlobal");
    AddClass(window, owner, u"QORGlobal", u"QORGlobal");
    AddConstants(window, 0, kWindowConstants);
  }
  if (script == nullptr) return;
  // A cursor into the table that the lambda below moves on. It starts behind the window rows and
  // only goes forward, so no row is written twice.
  std::size_t at = kWindowConstants;
  // Writes the rows from the cursor up to the first one whose name starts with the given prefix,
  // and leaves the cursor on that row. If no later name has the prefix, it writes everything that
  // is left, so the groups in the table must stay in the order of the calls below.
  auto constantsUpTo = [&](const char16_t* prefixEnd) {
    std::size_t end = at;
    // Null becomes an empty stop text, which the loop takes as "to the end of the table". The test
    // is needed because every name starts with an empty prefix.
    const std::u16string stop = prefixEnd != nullptr ? prefixEnd : u"";
    // The bounds test comes first, so the name of a row past the end is never read. A search
    // backwards from position 0 can match only there, which makes it a test for a prefix.
    while (end < sizeof kConstants / sizeof kConstants[0] &&
           (stop.empty() || std::u16string(kConstants[end].name).rfind(stop, 0) != 0)) {
      ++end;
    }
    AddConstants(script, at, end);
    at = end;
  };
  AddClass(script, owner, u"echo", u"QOREcho");
  AddClass(script, owner, u"QORRegKey", u"QORRegKey");
  // Writes rows 78 to 92, the HKEY_ and QORREG_ names, and stops at QORHTTP_REQUEST.
  constantsUpTo(u"QORHTTP_");
  AddClass(script, owner, u"QORHTTP", u"QORHTTP");
  // Writes rows 93 to 127, so the QORHTTP_ constants follow their class.
  constantsUpTo(u"QORPKG_");
  AddClass(script, owner, u"QORPackage", u"QORPackage");
  // Writes rows 128 to 159, the QORPKG_ group.
  constantsUpTo(u"SQLITE_");
  AddClass(script, owner, u"QORSystemService", u"QORSystemService");
  AddClass(script, owner, u"QORSQLite", u"QORSQLite");
  // Writes the last group, rows 160 to 188. Without this call the SQLITE_ constants would be
  // missing.
  constantsUpTo(nullptr);
  // These classes have no constants of their own in the table, and their global name is also their
  // object name, so one loop serves them all.
  static const char16_t* const kLast[] = {u"QORThread",     u"QORBinary",  u"QORList",         u"QORBinaryList",
                                          u"QORINIFile",    u"QORDictionary", u"QORRadio",     u"QORMenu",
                                          u"QORImageList",  u"QORSIP",     u"QORSkiff",        u"QORNetworkMonitor",
                                          u"QORHostMonitor", u"QORHTTPServer", u"QORWebSocketServer"};
  for (const char16_t* name : kLast) {
    // QORBinaryList runs on the callbacks registered for QORList but keeps its own name on the
    // object. Callbacks registered under QORBinaryList itself are not looked up here.
    const bool binaryList = std::u16string(name) == u"QORBinaryList";
    AddClass(script, owner, name, name, binaryList ? u"QORList" : nullptr);
  }
}
