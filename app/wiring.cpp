// The application's wiring (see wiring.h).
#include "app/wiring.h"

#include "app/diagnostics.h"
#include "app/voicehost.h"
#include "core/msgloop.h"
#include "htmlhost/calls/async_script.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/contacts_query.h"
#include "htmlhost/members/dialog_members.h"
#include "htmlhost/browser/downloads.h"
#include "htmlhost/members/instance_channel.h"
#include "htmlhost/browser/loader_text.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/system_input.h"
#include "htmlhost/members/system_shell.h"
#include "htmlhost/members/system_sharing.h"
#include "package/extract.h"
#include "package/vfs.h"
#include "script/http_object.h"
#include "script/qorhs_system.h"
#include "script/regkey_object.h"
#include "script/server_objects.h"
#include "script/system_service_object.h"
#include "services/httptext.h"
#include "services/netmonitor.h"
#include "sip/mixer_actions.h"
#include "sip/sip_listener.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"
#include "sound/meter_behavior.h"
#include "sound/radio.h"
#include "sound/sound_group.h"
#include "startup/host.h"
#include "startup/preproc.h"
#include "startup/qorhsmain.h"
#include "startup/settings.h"
#include "startup/signature.h"
#include "startup/skiff.h"
#include "startup/spawn.h"
#include "ui/menu_object.h"
#include "ui/registered_messages.h"
#include "ui/skin/desktop_debug_output.h"
#include "ui/skin/image_list_object.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_events.h"
#include "ui/window_procs.h"

#include <plat/boxes.h>
#include <plat/desktop.h>
#include <plat/dialog.h>
#include <plat/power.h>
#include <plat/sysrec.h>

namespace {

// The items of a comma-separated settings text, blanks around them taken off.
std::vector<std::string> CommaList(const char* text) {
  std::vector<std::string> items;
  std::string item;
  for (const char* c = text;; ++c) {
    if (*c == ',' || *c == '\0') {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty()) items.push_back(item);
      item.clear();
      if (*c == '\0') break;
    } else if (*c != ' ' || !item.empty()) {
      item.push_back(*c);
    }
  }
  return items;
}

// The application's name and version reach the SIP user agent (User-Agent,
// SDP session name), the HTTP servers of page script (Server) and its HTTP
// client's default agent text; its
// network settings the connectivity checks of page script.
void ApplyApplicationSettings() {
  const QORApplicationSettings* app = ApplicationSettings();
  SIPSetApplicationIdentity(app->name, app->version);
  QORHTTPSetApplicationIdentity(app->name, app->version);
  QORServerClassSettings servers = QORGetServerClassSettings();
  if (app->name[0] != '\0') {
    servers.http.serverName = std::string(app->name) + " " + app->version;
    servers.http.notFoundName = app->name;
  }
  // The internet check's probe name and the hosts a host monitor pings
  // when it names none; empty settings leave them unset.
  servers.dnsProbeDomain = app->dnsProbeName;
  // Web pages of these origins may connect to a page's WebSocket server.
  servers.webSocket.allowedOrigins = CommaList(app->webSocketOrigins);
  QORSetServerClassSettings(servers);
  const std::vector<std::string> hosts = CommaList(app->monitorHosts);
  if (!hosts.empty()) SetDefaultMonitorHosts(hosts);
}

}  // namespace

QORHostServices QORAppHostServices() {
  QORHostServices s;
  s.initBrowserHost = InitBrowserHost;
  s.shutdownBrowserHost = ShutdownBrowserHost;
  s.createContainer = QORIBCCreate;
  s.mainContainerExists = QORIBCMainContainerExists;
  s.mainWindowProc = QORHSMainWindowProc;
  s.ctrlWindowProc = QORHSCtrlWindowProc;
  s.containerWindowProc = QORHSWindowProc;
  s.menuWindowProc = QORHSMenuWindowProc;
  s.messageBoxWindowProc = dlgMessageBox;
  s.registerWindowClasses = [](HINSTANCE instance) { return QORRegisterWindowClasses(instance, QORHSWindowProc); };
  s.createVoiceEngineHost = CreateVoiceEngineHost;
  s.applicationSettingsRead = [] {
    ApplyApplicationSettings();
    // Script's QORCreateProfiler("QORHS") finds the process profiler.
    QORRegisterProcessProfiler();
  };
  return s;
}

namespace {

// A default audio device chosen by page script reaches the voice-engine
// host of its container: the container's own after OpenAudioDevice, the
// process-wide one before; none once the container closed its own.
bool ApplyDefaultAudioDevice(HWND window, LONG kind, LONG index, LONG* answer) {
  std::shared_ptr<QORIBCAudioHost> host = QORIBCContainerAudioHost(GetBaseContainer(window));
  if (!host) return false;
  *answer = kind == 0 ? host->SetRecordingDevice(index) : host->SetPlayoutDevice(index);
  return true;
}

// QORShowDebugWindow asks the main window for the debug output window with
// its hot-key message, so the window is made on the main window's thread.
HWND AskMainWindowForDebugWindow() {
  if (HWND main = QORGetMainWindow()) SendMessageA(main, QORMessageId(QORMsg::HotKey), 1, 0);
  return QORDebugWindow();
}

// The main window's hot key opens the debug output window, or closes it
// when it is open.
LRESULT ToggleDebugWindow(HWND main, WPARAM, LPARAM) {
  if (HWND open = QORDebugWindow()) {
    SendMessageA(open, WM_CLOSE, 0, 0);
  } else {
    QORSetDebugWindow(CreateDebugOutputDialog(main));
  }
  return 0;
}

// A socket event of the SIP TCP transport that reached a container window
// is served as the transport's own socket window serves it.
LRESULT SipSocketEventOnWindow(HWND, WPARAM socket, LPARAM event) {
  SIPServeSocketEvent(static_cast<SOCKET>(socket), WSAGETSELECTEVENT(event));
  return 0;
}

// Tab, Enter and Escape between the native controls of a loop's dialog
// window; a control that wants the keys (the page's browser window) keeps
// them.
bool DialogKeys(HWND dialog, MSG* msg) { return IsDialogMessageA(dialog, msg) != FALSE; }

}  // namespace

void QORAppInstallServices() {
  QORSetHostServices(QORAppHostServices());
  // Message boxes show on the X display, the start-up's error box too.
  plat::InstallScreenMessageBoxes();
  // The package library's hooks into start-up.
  QORHSInstallSignatureHooks();
  InstallSkiffClassDefinitionLoader();
  QORInstallSkinWindowHooks();
  SetSkinLoadClassProc(SkinLoadClass);
  QORSetExtractedProgramRunner([](const char* path, BOOL wait) { return QORSpawnProcess(path, wait, nullptr); });
  // Text the pre-processor serves gets its run-time marker and byte-order mark.
  SetPrepareLoaderTextProc(PrepareLoaderText);
  // Web addresses given to the file services are probed over HTTP.
  InstallHTTPWebProbe();
  // Page script gets the QORSIP class of the SIP user agent.
  SIPInstallScriptClass();
  QORSetMessageHandler(QORMsg::SipTcpEvent, SipSocketEventOnWindow);
  // Messages between instances reach page script; QORHSSendIPCMessage sends.
  QORInstallInstanceChannel();
  // The sound group: page sound plays on devices and into calls, and its
  // end reaches the page.
  QORHSInstallSoundGroup();
  SoundGroupProcs soundProcs;
  soundProcs.applyDefaultDevice = ApplyDefaultAudioDevice;
  soundProcs.mixerAction = MixerPerformAction;
  QORHSSetSoundGroupProcs(soundProcs);
  SIPInstallSoundPlayback();
  // The page's level meters take their levels from sound jobs and calls.
  QORSoundInstallMeterBehaviors();
  // Page script gets the QORRadio media player class; the media graph plays
  // MP3 files for it and for the sound group.
  plat::audio::RegisterMediaGraphClasses();
  QORRadioInstallClass();
  // Page script gets the QORHTTP client class.
  QORHTTPInstallClass();
  // Page script gets the QORRegKey registry class.
  QORRegKeyInstallClass();
  // Page script gets the QORMenu popup-menu class.
  QORMenuInstallClass();
  // Menu script items and skin caption buttons run their script in the page.
  QORInstallAsynchScript();
  QORImageListInstallClass();
  // Page script gets the QORSystemService class, and the system group its
  // process, name and device-path members.
  QORSystemServiceInstallClass();
  QORHSInstallSystemMembers();
  // ... and its keyboard, screen, image and notification-area members.
  QORInstallSystemInputMembers();
  // ... and the shell's program start.
  QORInstallSystemShellMembers();
  // The service and device entry points answer from the system recorders.
  plat::RegisterSystemRecorderExports();
  // A resume from sleep reaches the main window as WM_POWERBROADCAST.
  plat::power::StartResumeWatch();
  // The message loops give a dialog window's keys to dialog navigation.
  QORSetDialogMessageHook(DialogKeys);
  // SIGTERM, SIGHUP and a lost display end the session through
  // WM_QUERYENDSESSION; volumes and devices that come and go send
  // WM_DEVICECHANGE.
  plat::desktop::StartSessionWatch();
  plat::desktop::StartVolumeWatch();
  plat::desktop::StartDeviceWatch();
  // Page script serves HTTP and WebSocket clients and watches connectivity.
  QORServerClassesInstall();
  // QORShowDebugWindow and the hot key open the debug output window.
  QORSetDebugWindowCreator(AskMainWindowForDebugWindow);
  QORSetMessageHandler(QORMsg::HotKey, ToggleDebugWindow);
  // The teardown closes the debug output window still open.
  QORHSSetDebugWindowProc(QORDebugWindow);
  // A container object's DownloadFileAsync downloads into a file its page
  // chooses; its QueryLDAPContacts fills a contacts database from a
  // directory server.
  QORIBCServices ibcServices;
  ibcServices.downloadFileAsync = DownloadFileAsyncService;
  ibcServices.queryLDAPContacts = QueryLDAPContactsService;
  // ... and its audio members the container's voice-engine host.
  ibcServices.openAudioHost = OpenContainerAudioHost;
  ibcServices.sharedAudioHost = SharedContainerAudioHost;
  QORIBCSetServices(ibcServices);
  // The main window's diagnostics pass reads its figures from every subsystem.
  QORAppInstallDiagnostics();
}

void QORAppRemoveServices() {
  QORReleaseProcessProfiler();
  QORAppRemoveDiagnostics();
  plat::power::StopResumeWatch();
  plat::desktop::StopVolumeWatch();
  plat::desktop::StopDeviceWatch();
  QORSetDialogMessageHook(nullptr);
  QORSetMessageHandler(QORMsg::HotKey, nullptr);
  QORSetMessageHandler(QORMsg::SipTcpEvent, nullptr);
  QORSetDebugWindowCreator(nullptr);
  QORHSSetDebugWindowProc(nullptr);
  QORSoundRemoveMeterBehaviors();
  QORRemoveInstanceChannel();
  SIPRemoveScriptClass();
  QORSetWebAccess(nullptr);
  SetPrepareLoaderTextProc(nullptr);
  QORSetExtractedProgramRunner(nullptr);
  QORSetHostServices(QORHostServices());
}
