// QORIBC: the script object of one browser container. It holds only the
// container's registry id and finds the container anew on every call, so a
// container may end while script still holds the object.
#pragma once
#include "core/sharedhandle.h"
#include "ui/router_standard.h"

#include <plat/gdi.h>
#include <plat/ole.h>
#include <plat/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct QORBASECONTAINER;
class CQORDispatchEx;

// Member ids.
enum : DISPID {
  DISPID_QORIBC_ID = 1,
  DISPID_QORIBC_MSHTMLACTIVATEUI = 2,
  DISPID_QORIBC_CREATEACCESSTOKEN = 3,
  DISPID_QORIBC_SETACCESSTOKEN = 4,
  DISPID_QORIBC_DOWNLOADFILEASYNC = 5,
  DISPID_QORIBC_REGISTEROBJECT = 6,
  DISPID_QORIBC_QUERYLDAPCONTACTS = 7,
  DISPID_QORIBC_NAME = 100,
  DISPID_QORIBC_ISBROWSER = 101,
  DISPID_QORIBC_ISDROPTARGET = 102,
  DISPID_QORIBC_ARGUMENTS = 103,
  DISPID_QORIBC_STARTARGUMENTS = 104,
  DISPID_QORIBC_CLOSEARGUMENTS = 105,
  DISPID_QORIBC_LOADERCSS = 106,
  DISPID_QORIBC_STARTLOCATIONURL = 107,
  DISPID_QORIBC_URL = 108,
  DISPID_QORIBC_NAMEPROP = 109,
  DISPID_QORIBC_PROTOCOL = 110,
  DISPID_QORIBC_SECURITY = 111,
  DISPID_QORIBC_DOMAIN = 112,
  DISPID_QORIBC_MIMETYPE = 113,
  DISPID_QORIBC_ISTOPLEVEL = 114,
  DISPID_QORIBC_LOCATIONURL = 115,
  DISPID_QORIBC_LOCATIONNAME = 116,
  DISPID_QORIBC_ISBUSY = 117,
  DISPID_QORIBC_ISMODAL = 118,
  DISPID_QORIBC_ACCEPTMOUSEINPUT = 119,
  DISPID_QORIBC_ISCHILD = 120,
  DISPID_QORIBC_ISDOCUMENTCOMPLETE = 125,
  DISPID_QORIBC_THREADOBJECT = 133,
  DISPID_QORIBC_STATESET = 134,
  DISPID_QORIBC_SETDEFAULTSTATESET = 135,
  DISPID_QORIBC_SETMAXIMIZEDSTATESET = 136,
  DISPID_QORIBC_ZOOM = 201,
  DISPID_QORIBC_TAKESCREENSHOT = 202,
  DISPID_QORIBC_FREEZEUI = 203,
  DISPID_QORIBC_UNFREEZEUI = 204,
  DISPID_QORIBC_PRINT = 205,
  DISPID_QORIBC_SHOWPRINTPREVIEW = 206,
  DISPID_QORIBC_SHOWPAGESETUP = 207,
  DISPID_QORIBC_SETFOCUS = 208,
  DISPID_QORIBC_SKIFFCLASS = 209,
  DISPID_QORIBC_ONMOUSEMOVEEVENT = 300,
  DISPID_QORIBC_OPENAUDIODEVICE = 301,
  DISPID_QORIBC_MUTEMICROPHONE = 302,
  DISPID_QORIBC_MUTESPEAKER = 303,
  DISPID_QORIBC_MICROPHONEVOLUME = 304,
  DISPID_QORIBC_SPEAKERVOLUME = 305,
  DISPID_QORIBC_MAXMEMORYUSAGE = 306,
  DISPID_QORIBC_POPUPBLOCKER = 307,
  DISPID_QORIBC_QORGLOBAL = 308,
  DISPID_QORIBC_CLOSEAUDIODEVICE = 310,
  DISPID_QORIBC_MICROPHONEAGC = 311,
  DISPID_QORIBC_ISMICROPHONEACCESSGRANTED = 312,
};

// A new QORIBC object of a usable container (reference count 1), else null.
CQORDispatchEx* NewQORIBCObject(const SharedHandle<QORBASECONTAINER>& container);
// The VARIANT form: VT_DISPATCH of a new object, or VT_NULL when none could
// be made; true when a result was given.
bool ReturnContainerObjectVariant(const SharedHandle<QORBASECONTAINER>& container, VARIANT* result);

// The member callback (registration, lifecycle and calls).
HRESULT QORIBCInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO* excepInfo, IServiceProvider* caller);

// A voice-engine host as the object uses it for a container's microphone
// and speaker. Volumes run from 0 to 255; calls answer 0 on success and -1
// (a volume read -1) on failure. Used on the container's thread.
class QORIBCAudioHost {
 public:
  virtual ~QORIBCAudioHost() = default;
  // -1 when the host has no audio device.
  virtual int32_t Device() = 0;
  // Index -1 selects the system's default device.
  virtual int32_t SetRecordingDevice(int32_t index) = 0;
  virtual int32_t SetPlayoutDevice(int32_t index) = 0;
  virtual int32_t MicrophoneVolume() = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume() = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  // The software gain the host's speaker volume gives the calls' playout
  // (1: none).
  virtual float OutputGain() { return 1.0f; }
  // Automatic gain control, adaptive digital.
  virtual int32_t SetAutomaticGain(bool on) = 0;
  virtual int32_t AutomaticGain(bool* on) = 0;
  virtual int32_t RecordingAvailable(bool* available) = 0;
};

// What the object hands to subsystems that the HTML host does not hold: the
// asynchronous download of a URL, the directory contact query (its nine
// script arguments in script order) and the voice-engine hosts. Unset
// entries answer failure (false, 2, no host).
struct QORIBCServices {
  bool (*downloadFileAsync)(const SharedHandle<QORBASECONTAINER>& container, const std::string& url) = nullptr;
  LONG (*queryLDAPContacts)(const SharedHandle<QORBASECONTAINER>& container, const DISPPARAMS* params) = nullptr;
  // A new host of the container's own (OpenAudioDevice); null when none can be made.
  std::shared_ptr<QORIBCAudioHost> (*openAudioHost)() = nullptr;
  // The process-wide host, which a container uses until it opens or closes
  // its own; null when the process has none. Never destroyed through this.
  std::shared_ptr<QORIBCAudioHost> (*sharedAudioHost)() = nullptr;
};
// Installs the entries; answers the previous ones.
QORIBCServices QORIBCSetServices(const QORIBCServices& services);
// The voice-engine host the container's audio members use: its own after
// OpenAudioDevice, none once it closed it, else the process-wide one.
std::shared_ptr<QORIBCAudioHost> QORIBCContainerAudioHost(const SharedHandle<QORBASECONTAINER>& container);

// Longest target text of an access token.
constexpr std::size_t kQORIBCTokenTargetMax = 263;
// Whether the container's access-token list holds the token (by its id).
bool QORIBCHasAccessToken(const SharedHandle<QORBASECONTAINER>& container, DWORD token);
// Drops what the object keeps for a container that closes: its granted
// tokens, state-set names, mouse-move setting, own voice-engine host and
// frozen snapshot.
void QORIBCForgetContainer(DWORD containerId, HWND window);
// The state-set name script gave the container's maximised or normal look
// (SetMaximizedStateSet, SetDefaultStateSet); false when it gave none.
bool QORIBCLookName(HWND containerWindow, bool maximized, std::string* name);


// Draws the container window's client area into a new bitmap of its size
// (the caller deletes it); null when the window has no area.
HBITMAP QORIBCWindowBitmap(HWND window);
// The screenshot of TakeScreenshot: the window's picture scaled to the width
// (keeping its aspect) into a width x height bitmap, saved in the format of
// the file's extension. False when the capture, the format or the write fails.
bool QORIBCTakeScreenshot(HWND window, const char* path, int width, int height);
