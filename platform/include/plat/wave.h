// The wave face of the virtual audio system: waveOut and waveIn devices are
// the active endpoints of each flow in enumeration order, and a device's
// function-instance id is its endpoint id. Output plays queued headers at the
// stream rate into the endpoint; input fills queued headers from it. Headers
// are brought up to date by a 1 ms platform timer per open device and
// whenever the handle is used.
#pragma once
#include <plat/clock.h>
#include <plat/coreaudio.h>
#include <plat/types.h>

#include <cstdint>
#include <string>

struct HWAVEOUT__;
struct HWAVEIN__;
using HWAVEOUT = HWAVEOUT__*;
using HWAVEIN = HWAVEIN__*;
using LPHWAVEOUT = HWAVEOUT*;
using LPHWAVEIN = HWAVEIN*;

#define MMSYSERR_NOERROR 0u
#define MMSYSERR_ERROR 1u
#define MMSYSERR_BADDEVICEID 2u
#define MMSYSERR_ALLOCATED 4u
#define MMSYSERR_INVALHANDLE 5u
#define MMSYSERR_NODRIVER 6u
#define MMSYSERR_NOMEM 7u
#define MMSYSERR_NOTSUPPORTED 8u
#define MMSYSERR_BADERRNUM 9u
#define MMSYSERR_INVALFLAG 10u
// MMSYSERR_INVALPARAM (11) comes from plat/clock.h.
#define WAVERR_BADFORMAT 32u
#define WAVERR_STILLPLAYING 33u
#define WAVERR_UNPREPARED 34u
#define MAXERRORLENGTH 256u

#define WAVE_MAPPER static_cast<UINT>(-1)
#define WAVE_FORMAT_QUERY 0x0001u
#define WAVE_MAPPED 0x0004u
#define WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE 0x0010u
#define CALLBACK_TYPEMASK 0x00070000u
#define CALLBACK_NULL 0x00000000u
#define CALLBACK_WINDOW 0x00010000u
#define CALLBACK_FUNCTION 0x00030000u

#define WHDR_DONE 0x00000001u
#define WHDR_PREPARED 0x00000002u
#define WHDR_BEGINLOOP 0x00000004u
#define WHDR_ENDLOOP 0x00000008u
#define WHDR_INQUEUE 0x00000010u

#define TIME_MS 0x0001u
#define TIME_SAMPLES 0x0002u
#define TIME_BYTES 0x0004u

#define WAVECAPS_VOLUME 0x0004u
#define WAVECAPS_LRVOLUME 0x0008u
#define WAVE_FORMAT_48M16 0x00004000u
#define WAVE_FORMAT_48S16 0x00008000u
#define MAXPNAMELEN 32u

#define DRV_QUERYDEVICEINTERFACE 0x080Cu
#define DRV_QUERYDEVICEINTERFACESIZE 0x080Du
#define DRV_QUERYFUNCTIONINSTANCEID 0x0811u
#define DRV_QUERYFUNCTIONINSTANCEIDSIZE 0x0812u
#define DRVM_MAPPER_PREFERRED_GET 0x2015u

struct WAVEHDR {
  char* lpData;
  DWORD dwBufferLength;
  DWORD dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD dwLoops;
  WAVEHDR* lpNext;
  DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

struct WAVEOUTCAPSW {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
  DWORD dwSupport;
};
struct WAVEINCAPSW {
  WORD wMid;
  WORD wPid;
  UINT vDriverVersion;
  WCHAR szPname[MAXPNAMELEN];
  DWORD dwFormats;
  WORD wChannels;
  WORD wReserved1;
};

struct MMTIME {
  UINT wType;
  union {
    DWORD ms;
    DWORD sample;
    DWORD cb;
  } u;
};
using LPMMTIME = MMTIME*;

UINT waveOutGetNumDevs();
MMRESULT waveOutGetDevCapsW(UINT_PTR device, WAVEOUTCAPSW* caps, UINT size);
MMRESULT waveOutOpen(LPHWAVEOUT out, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutClose(HWAVEOUT h);
MMRESULT waveOutPrepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT h, LPWAVEHDR hdr, UINT size);
MMRESULT waveOutWrite(HWAVEOUT h, LPWAVEHDR hdr, UINT size);
MMRESULT waveOutReset(HWAVEOUT h);
MMRESULT waveOutGetPosition(HWAVEOUT h, LPMMTIME time, UINT size);
// A device index stands for its device, as an open handle does.
MMRESULT waveOutSetVolume(HWAVEOUT h, DWORD volume);
MMRESULT waveOutGetVolume(HWAVEOUT h, DWORD* volume);
MMRESULT waveOutGetID(HWAVEOUT h, UINT* device);
MMRESULT waveOutMessage(HWAVEOUT h, UINT msg, DWORD_PTR p1, DWORD_PTR p2);
MMRESULT waveOutGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars);

UINT waveInGetNumDevs();
MMRESULT waveInGetDevCapsW(UINT_PTR device, WAVEINCAPSW* caps, UINT size);
MMRESULT waveInOpen(LPHWAVEIN in, UINT device, const WAVEFORMATEX* format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags);
MMRESULT waveInClose(HWAVEIN h);
MMRESULT waveInPrepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT size);
MMRESULT waveInUnprepareHeader(HWAVEIN h, LPWAVEHDR hdr, UINT size);
MMRESULT waveInAddBuffer(HWAVEIN h, LPWAVEHDR hdr, UINT size);
MMRESULT waveInStart(HWAVEIN h);
MMRESULT waveInStop(HWAVEIN h);
MMRESULT waveInReset(HWAVEIN h);
MMRESULT waveInGetPosition(HWAVEIN h, LPMMTIME time, UINT size);
MMRESULT waveInGetID(HWAVEIN h, UINT* device);
MMRESULT waveInMessage(HWAVEIN h, UINT msg, DWORD_PTR p1, DWORD_PTR p2);
MMRESULT waveInGetErrorTextW(MMRESULT error, LPWSTR text, UINT chars);
