// The sound group of the QORHS object: page script plays sound files on
// devices and into calls and controls the plays, reads, protects and
// describes sound files, and plays ring tones.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

#include <cstdint>

struct HMIXER__;

constexpr DISPID DISPID_QORHS_PLAYSOUND = 21137;
constexpr DISPID DISPID_QORHS_PAUSESOUND = 21138;
constexpr DISPID DISPID_QORHS_RESUMESOUND = 21139;
constexpr DISPID DISPID_QORHS_STOPSOUND = 21140;
constexpr DISPID DISPID_QORHS_GETSOUNDINFO = 21141;
constexpr DISPID DISPID_QORHS_SETSOUNDPOSITION = 21142;
constexpr DISPID DISPID_QORHS_SETSOUNDPASSWORD = 21143;
constexpr DISPID DISPID_QORHS_SETSOUNDINFO = 21202;
constexpr DISPID DISPID_QORHS_QUERYAUDIODEVICES = 21150;
constexpr DISPID DISPID_QORHS_SETDEFAULTAUDIODEVICE = 21151;
constexpr DISPID DISPID_QORHS_QUERYPREFERREDAUDIODEVICES = 21154;
constexpr DISPID DISPID_QORHS_RECORDSOUND = 21200;
constexpr DISPID DISPID_QORHS_SAVERAWSOUND = 21201;
constexpr DISPID DISPID_QORHS_BEEP = 1030;
constexpr DISPID DISPID_QORHS_OPENMIXER = 21000;
constexpr DISPID DISPID_QORHS_CLOSEMIXER = 21002;
constexpr DISPID DISPID_QORHS_MIXERPERFORMACTION = 21003;
constexpr DISPID DISPID_QORHS_PLAYRTTTL = 21300;
constexpr DISPID DISPID_QORHS_PAUSERTTTL = 21301;
constexpr DISPID DISPID_QORHS_RESUMERTTTL = 21302;
constexpr DISPID DISPID_QORHS_STOPRTTTL = 21303;

// What the group reaches in the layers above it; the application installs
// them. Without them a default device is only stored (answer 2) and every
// mixer action fails.
struct SoundGroupProcs {
  // Applies a default device (kind 0 recording, 1 playout) to the voice-engine
  // host of the container window: true with the host's answer in *answer,
  // false when the container has no host.
  bool (*applyDefaultDevice)(HWND window, LONG kind, LONG index, LONG* answer) = nullptr;
  // Runs a mixer operation on the lines of a mixer (value in, or out for the
  // reading operations): 1 when a line took it.
  int (*mixerAction)(HMIXER__* mixer, int32_t* value, DWORD destinationType, DWORD sourceType,
                     int operation) = nullptr;
};
void QORHSSetSoundGroupProcs(const SoundGroupProcs& procs);

// The group callback (install it with QORHSSetGroupCallback(QORHS_GROUP_SOUND, ...)).
HRESULT QORHSInvokeSoundGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// Installs the group, the handle destruction of play, recording and
// ring-tone jobs and of mixers, and the play jobs' end route.
void QORHSInstallSoundGroup();
