// The registered window messages (see registered_messages.h).
#include "ui/registered_messages.h"

#include <plat/user.h>

#include <atomic>

namespace {

// Turns QORMsg values into system-wide window message ids and back. The enum value indexes both
// the name table and the id cache, so the names must stay in enum order: QORMsg::Timer is 3 and
// picks "CMSG_QORTIMER". Both lookup directions go through RegisterOne, which fills an empty cache
// slot on demand, so they also work before the registrar has run.
constexpr const char* kMessageNames[kQORMessageCount] = {
    "CMSG_QORHSNOTIFY_SYSTEMBROADCAST",
    "CMSG_QORHSASYNCHLOG",
    "CMSG_SLEEPWML",
    "CMSG_QORTIMER",
    "CMSG_QORBLINK",
    "CMSG_QORTIMERTHREADMSG",
    "CMSG_QORDESTROYTIMER",
    "CMSG_SHOWPOPUPMENU",
    "CMSG_REFRESHMENU",
    "CMSG_WSA_QORHTTPSERVER_EVENTMESSAGE",
    "CMSG_WSA_SIPTCP_EVENTMESSAGE",
    "CMSG_DESTROYWND",
    "CMSG_CLOSEWINDOW",
    "CMSG_ADJUSTWINDOWCHILDREN",
    "CMSG_EXECUTEASYNCHSCRIPT",
    "CMSG_QORPSFINALIZE",
    "CMSG_ATTACHQORCONTAINER",
    "CMSG_ATTACHEDQORCONTAINER",
    "CMSG_FIREBEHAVIOREVENT",
    "CMSG_QORINVOKEINTERFACE",
    "CMSG_QORINTERFACETHREAD",
    "CMSG_QORWBHISTORY",
    "CMSG_QORVBCNAVIGATEASYNCH",
    "CMSG_VETHPROCESSSOURCES",
    "CMSG_VETHPROCESSTARGETS",
    "CMSG_VEFEEDSOURCES",
    "CMSG_VETHFEEDTARGETS",
    "CMSG_VETHSTOP",
    "CMSG_REDRAWWINDOW",
    "CMSG_REDRAWBEHAVIOR",
    "CMSG_NOTIFICATIONAREADUMMY",
    "CMSG_NOTIFICATIONAREA",
    "CMSG_QORHSNOTIFY",
    "CMSG_QORHSHOTKEY",
    "CMSG_QORIBCZOOM",
    "CMSG_QORIBCPRINT",
    "CMSG_QORIBCPRINTPREVIEW",
    "CMSG_QORIBCSHOWPAGESETUP",
    "CMSG_WINDOWADJUSTRELATEDSCROLL",
    "CMSG_WEBBROWSERSCROLLTO",
    "CMSG_QORSCOPEDOBJECT_THCONSTRUCTOR",
    "CMSG_QORINVOKEEX",
    "QORHS Helper Message",
    "CMSG_QORHSMICACCESSDENIED",
    "CMSG_QORHSLASTSESSIONNOTPROPERLYCLOSED",
    "CMSG_SETACTIVEIESERVER",
    "CIPCMsgBaseOnCommand",
    "CMSG_APPBAR",
    "CMSG_APPBARSETPOSITION",
};

// Written once by the static initialiser below (or by a static initialiser
// of another file that asks first), read by every thread afterwards.
std::atomic<UINT> g_ids[kQORMessageCount];

UINT RegisterOne(int index) {
  UINT id = g_ids[index].load(std::memory_order_relaxed);
  // Zero means not registered yet or a failed registration, so a failure is tried again on the
  // next call. Threads that race here get the same id for the same name, so relaxed order is
  // enough.
  if (id == 0) {
    id = RegisterWindowMessageA(kMessageNames[index]);
    g_ids[index].store(id, std::memory_order_relaxed);
  }
  return id;
}

// Registers every name in table order before the entry point runs.
struct Registrar {
  Registrar() {
    for (int i = 0; i < kQORMessageCount; ++i) RegisterOne(i);
  }
} g_registrar;

}  // namespace

UINT QORMessageId(QORMsg message) {
  const int index = static_cast<int>(message);
  // Count and other values outside the table give 0, as a failed registration does.
  if (index < 0 || index >= kQORMessageCount) return 0;
  return RegisterOne(index);
}

const char* QORMessageName(QORMsg message) {
  const int index = static_cast<int>(message);
  return index >= 0 && index < kQORMessageCount ? kMessageNames[index] : "";
}

QORMsg QORMessageOf(UINT id) {
  // RegisterWindowMessage ids lie in 0xC000 to 0xFFFF; ordinary messages such as WM_PAINT leave
  // here without a search, and a slot still at 0 can never match.
  if (id < 0xC000 || id > 0xFFFF) return QORMsg::Count;
  for (int i = 0; i < kQORMessageCount; ++i) {
    if (RegisterOne(i) == id) return static_cast<QORMsg>(i);
  }
  return QORMsg::Count;
}
