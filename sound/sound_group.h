// The sound group of the QORHS object: page script plays sound files on
// devices and into calls and controls the plays, reads, protects and
// describes sound files, and plays ring tones.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORHS_PLAYSOUND = 21137;
constexpr DISPID DISPID_QORHS_PAUSESOUND = 21138;
constexpr DISPID DISPID_QORHS_RESUMESOUND = 21139;
constexpr DISPID DISPID_QORHS_STOPSOUND = 21140;
constexpr DISPID DISPID_QORHS_GETSOUNDINFO = 21141;
constexpr DISPID DISPID_QORHS_SETSOUNDPOSITION = 21142;
constexpr DISPID DISPID_QORHS_SETSOUNDPASSWORD = 21143;
constexpr DISPID DISPID_QORHS_SETSOUNDINFO = 21202;
constexpr DISPID DISPID_QORHS_PLAYRTTTL = 21300;
constexpr DISPID DISPID_QORHS_PAUSERTTTL = 21301;
constexpr DISPID DISPID_QORHS_RESUMERTTTL = 21302;
constexpr DISPID DISPID_QORHS_STOPRTTTL = 21303;

// The group callback (install it with QORHSSetGroupCallback(QORHS_GROUP_SOUND, ...)).
HRESULT QORHSInvokeSoundGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// Installs the group, the handle destruction of play and ring-tone jobs and
// the play jobs' end route.
void QORHSInstallSoundGroup();
