// The registered window messages through which every thread and subsystem
// makes a window act on its own thread. All of them are registered by static
// initialisation, before the program's entry point, so their ids exist before
// the first window; the same names give the same ids in any process that
// registers them. Code that registers one of these names itself (by name,
// where it is used) receives the same id.
#pragma once
#include <plat/types.h>

enum class QORMsg : int {
  SystemBroadcast,          // "CMSG_QORHSNOTIFY_SYSTEMBROADCAST"
  AsynchLog,                // "CMSG_QORHSASYNCHLOG"
  SleepWML,                 // "CMSG_SLEEPWML"
  Timer,                    // "CMSG_QORTIMER"
  Blink,                    // "CMSG_QORBLINK"
  TimerThreadMsg,           // "CMSG_QORTIMERTHREADMSG"
  DestroyTimer,             // "CMSG_QORDESTROYTIMER"
  ShowPopupMenu,            // "CMSG_SHOWPOPUPMENU"
  RefreshMenu,              // "CMSG_REFRESHMENU"
  HttpServerEvent,          // "CMSG_WSA_QORHTTPSERVER_EVENTMESSAGE"
  SipTcpEvent,              // "CMSG_WSA_SIPTCP_EVENTMESSAGE"
  DestroyWnd,               // "CMSG_DESTROYWND"
  CloseWindow,              // "CMSG_CLOSEWINDOW"
  AdjustWindowChildren,     // "CMSG_ADJUSTWINDOWCHILDREN"
  ExecuteAsynchScript,      // "CMSG_EXECUTEASYNCHSCRIPT"
  PlaySoundFinalize,        // "CMSG_QORPSFINALIZE"
  AttachContainer,          // "CMSG_ATTACHQORCONTAINER"
  AttachedContainer,        // "CMSG_ATTACHEDQORCONTAINER"
  FireBehaviorEvent,        // "CMSG_FIREBEHAVIOREVENT"
  InvokeInterface,          // "CMSG_QORINVOKEINTERFACE"
  InterfaceThread,          // "CMSG_QORINTERFACETHREAD"
  WBHistory,                // "CMSG_QORWBHISTORY"
  NavigateAsynch,           // "CMSG_QORVBCNAVIGATEASYNCH"
  VEProcessSources,         // "CMSG_VETHPROCESSSOURCES"
  VEProcessTargets,         // "CMSG_VETHPROCESSTARGETS"
  VEFeedSources,            // "CMSG_VEFEEDSOURCES"
  VEFeedTargets,            // "CMSG_VETHFEEDTARGETS"
  VEStop,                   // "CMSG_VETHSTOP"
  RedrawWindow,             // "CMSG_REDRAWWINDOW"
  RedrawBehavior,           // "CMSG_REDRAWBEHAVIOR"
  NotificationAreaDummy,    // "CMSG_NOTIFICATIONAREADUMMY"
  NotificationArea,         // "CMSG_NOTIFICATIONAREA"
  InstanceNotify,           // "CMSG_QORHSNOTIFY"
  HotKey,                   // "CMSG_QORHSHOTKEY"
  IBCZoom,                  // "CMSG_QORIBCZOOM"
  IBCPrint,                 // "CMSG_QORIBCPRINT"
  IBCPrintPreview,          // "CMSG_QORIBCPRINTPREVIEW"
  IBCShowPageSetup,         // "CMSG_QORIBCSHOWPAGESETUP"
  AdjustRelatedScroll,      // "CMSG_WINDOWADJUSTRELATEDSCROLL"
  WebBrowserScrollTo,       // "CMSG_WEBBROWSERSCROLLTO"
  ScopedObjectConstructor,  // "CMSG_QORSCOPEDOBJECT_THCONSTRUCTOR"
  InvokeEx,                 // "CMSG_QORINVOKEEX"
  HelperMessage,            // "QORHS Helper Message"
  MicAccessDenied,          // "CMSG_QORHSMICACCESSDENIED"
  LastSessionNotClosed,     // "CMSG_QORHSLASTSESSIONNOTPROPERLYCLOSED"
  SetActiveIEServer,        // "CMSG_SETACTIVEIESERVER"
  PipeCommand,              // "CIPCMsgBaseOnCommand"
  AppBar,                   // "CMSG_APPBAR"
  AppBarSetPosition,        // "CMSG_APPBARSETPOSITION"
  Count
};
constexpr int kQORMessageCount = static_cast<int>(QORMsg::Count);

// The id of a message (valid from static initialisation on; read without a lock).
UINT QORMessageId(QORMsg message);
// The name exactly as registered.
const char* QORMessageName(QORMsg message);
// Which of the messages an id is; QORMsg::Count for any other id.
QORMsg QORMessageOf(UINT id);
