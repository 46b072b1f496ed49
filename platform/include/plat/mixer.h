// The mixer face of the virtual audio system. Every active render endpoint
// has a mixer with a speakers destination whose volume and mute are the
// endpoint's own; every active capture endpoint has a mixer with a wave-in
// destination (by default one microphone source with volume and mute).
// Mixer ids: the render mixers in wave-out order, then the capture mixers.
#pragma once
#include <plat/types.h>
#include <plat/wave.h>

struct HMIXER__;
using HMIXER = HMIXER__*;
using LPHMIXER = HMIXER*;

#define MIXERR_INVALLINE 1024u
#define MIXERR_INVALCONTROL 1025u
#define MIXERR_INVALVALUE 1026u

#define MIXER_OBJECTF_HANDLE 0x80000000u
#define MIXER_OBJECTF_MIXER 0x00000000u
#define MIXER_OBJECTF_HMIXER 0x80000000u
#define MIXER_OBJECTF_WAVEOUT 0x10000000u
#define MIXER_OBJECTF_HWAVEOUT 0x90000000u
#define MIXER_OBJECTF_WAVEIN 0x20000000u
#define MIXER_OBJECTF_HWAVEIN 0xA0000000u
#define MIXER_OBJECTF_TYPEMASK 0xF0000000u

#define MIXER_GETLINEINFOF_DESTINATION 0x0u
#define MIXER_GETLINEINFOF_SOURCE 0x1u
#define MIXER_GETLINEINFOF_LINEID 0x2u
#define MIXER_GETLINEINFOF_COMPONENTTYPE 0x3u
#define MIXER_GETLINEINFOF_QUERYMASK 0xFu
#define MIXER_GETLINECONTROLSF_ALL 0x0u
#define MIXER_GETLINECONTROLSF_ONEBYID 0x1u
#define MIXER_GETLINECONTROLSF_ONEBYTYPE 0x2u
#define MIXER_GETLINECONTROLSF_QUERYMASK 0xFu
#define MIXER_GETCONTROLDETAILSF_VALUE 0x0u
#define MIXER_GETCONTROLDETAILSF_LISTTEXT 0x1u
#define MIXER_GETCONTROLDETAILSF_QUERYMASK 0xFu
#define MIXER_SETCONTROLDETAILSF_VALUE 0x0u
#define MIXER_SETCONTROLDETAILSF_QUERYMASK 0xFu

#define MIXERLINE_LINEF_ACTIVE 0x1u
#define MIXERLINE_LINEF_DISCONNECTED 0x8000u
#define MIXERLINE_LINEF_SOURCE 0x80000000u
#define MIXERLINE_COMPONENTTYPE_DST_SPEAKERS 4u
#define MIXERLINE_COMPONENTTYPE_DST_HEADPHONES 5u
#define MIXERLINE_COMPONENTTYPE_DST_WAVEIN 7u
#define MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE 0x1003u
#define MIXERLINE_COMPONENTTYPE_SRC_LINE 0x1002u
#define MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC 0x1005u
#define MIXERLINE_TARGETTYPE_WAVEOUT 1u
#define MIXERLINE_TARGETTYPE_WAVEIN 2u

#define MIXERCONTROL_CONTROLF_UNIFORM 0x1u
#define MIXERCONTROL_CONTROLF_MULTIPLE 0x2u
#define MIXERCONTROL_CONTROLTYPE_BOOLEAN 0x20010000u
#define MIXERCONTROL_CONTROLTYPE_ONOFF 0x20010001u
#define MIXERCONTROL_CONTROLTYPE_MUTE 0x20010002u
#define MIXERCONTROL_CONTROLTYPE_LOUDNESS 0x20010004u
#define MIXERCONTROL_CONTROLTYPE_VOLUME 0x50030001u
#define MIXERCONTROL_CONTROLTYPE_MUX 0x70010001u

#define MM_MIXM_LINE_CHANGE 0x3D0u
#define MM_MIXM_CONTROL_CHANGE 0x3D1u

struct MIXERCAPSW {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD fdwSupport;
  DWORD cDestinations;
};

struct MIXERLINEW {
  DWORD cbStruct;
  DWORD dwDestination;
  DWORD dwSource;
  DWORD dwLineID;
  DWORD fdwLine;
  DWORD_PTR dwUser;
  DWORD dwComponentType;
  DWORD cChannels;
  DWORD cConnections;
  DWORD cControls;
  WCHAR szShortName[16];
  WCHAR szName[64];
  struct {
    DWORD dwType;
    DWORD dwDeviceID;
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
  } Target;
};

struct MIXERCONTROLW {
  DWORD cbStruct;
  DWORD dwControlID;
  DWORD dwControlType;
  DWORD fdwControl;
  DWORD cMultipleItems;
  WCHAR szShortName[16];
  WCHAR szName[64];
  union {
    struct {
      LONG lMinimum;
      LONG lMaximum;
    } s1;
    struct {
      DWORD dwMinimum;
      DWORD dwMaximum;
    } s2;
    DWORD dwReserved[6];
  } Bounds;
  union {
    DWORD cSteps;
    DWORD cbCustomData;
    DWORD dwReserved[6];
  } Metrics;
};
static_assert(sizeof(MIXERCONTROLW) == 228);

struct MIXERLINECONTROLSW {
  DWORD cbStruct;
  DWORD dwLineID;
  union {
    DWORD dwControlID;
    DWORD dwControlType;
  };
  DWORD cControls;
  DWORD cbmxctrl;
  MIXERCONTROLW* pamxctrl;
};

struct MIXERCONTROLDETAILS {
  DWORD cbStruct;
  DWORD dwControlID;
  DWORD cChannels;
  union {
    HWND hwndOwner;
    DWORD cMultipleItems;
  };
  DWORD cbDetails;
  LPVOID paDetails;
};
struct MIXERCONTROLDETAILS_UNSIGNED {
  DWORD dwValue;
};
struct MIXERCONTROLDETAILS_BOOLEAN {
  LONG fValue;
};
struct MIXERCONTROLDETAILS_LISTTEXTW {
  DWORD dwParam1;
  DWORD dwParam2;
  WCHAR szName[64];
};

UINT mixerGetNumDevs();
MMRESULT mixerGetDevCapsW(UINT_PTR mixer, MIXERCAPSW* caps, UINT size);
// CALLBACK_WINDOW (0x10000) with a window handle, or no callback.
MMRESULT mixerOpen(LPHMIXER out, UINT mixer, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
MMRESULT mixerClose(HMIXER h);
MMRESULT mixerGetID(HANDLE object, UINT* mixer, DWORD flags);
// A mixer handle or index (values below the first handle are indices).
// DRV_QUERYDEVICEINTERFACESIZE and DRV_QUERYDEVICEINTERFACE answer the
// interface path of the mixer's endpoint, as the wave devices do; a mixer
// without endpoint and every other message answer MMSYSERR_NOTSUPPORTED.
MMRESULT mixerMessage(HMIXER h, UINT msg, DWORD_PTR p1, DWORD_PTR p2);
MMRESULT mixerGetLineInfoW(HANDLE object, MIXERLINEW* line, DWORD flags);
MMRESULT mixerGetLineControlsW(HANDLE object, MIXERLINECONTROLSW* controls, DWORD flags);
MMRESULT mixerGetControlDetailsW(HANDLE object, MIXERCONTROLDETAILS* details, DWORD flags);
MMRESULT mixerSetControlDetails(HANDLE object, MIXERCONTROLDETAILS* details, DWORD flags);
