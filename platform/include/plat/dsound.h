// The DirectSound face over the virtual audio system: playback and capture
// buffers as rings whose cursors follow the streams of an endpoint, and the
// private property set that maps a wave device index to its endpoint's
// DirectSound device GUID. Callers reach the entries through the module
// table ("DSOUND": ordinal 1 DirectSoundCreate, 5 DllGetClassObject, 6
// DirectSoundCaptureCreate).
//
// Differences from Windows: buffers take 8- or 16-bit PCM in a format the
// endpoint accepts (DSERR_BADFORMAT otherwise) and are never mixed in
// hardware; a playback buffer's data between its play and write cursors
// (10 ms) has been handed to the endpoint; a capture buffer receives whole
// device periods, so its read cursor moves in period steps.
#pragma once
#include <plat/coreaudio.h>
#include <plat/ole.h>
#include <plat/types.h>

#define DSSCL_NORMAL 1u
#define DSSCL_PRIORITY 2u
#define DSBCAPS_CTRLFREQUENCY 0x00000020u
#define DSBCAPS_CTRLVOLUME 0x00000080u
#define DSBCAPS_GLOBALFOCUS 0x00008000u
#define DSBCAPS_GETCURRENTPOSITION2 0x00010000u
#define DSCBCAPS_WAVEMAPPED 0x80000000u
#define DSBPLAY_LOOPING 0x1u
#define DSCBSTART_LOOPING 0x1u
#define DSBSTATUS_PLAYING 0x1u
#define DSBSTATUS_BUFFERLOST 0x2u
#define DSBSTATUS_LOOPING 0x4u
#define DSCBSTATUS_CAPTURING 0x1u
#define DSCBSTATUS_LOOPING 0x2u
#define DSBVOLUME_MIN (-10000)
#define DSBVOLUME_MAX 0
#define DSERR_INVALIDPARAM static_cast<HRESULT>(0x80070057u)
#define DSERR_INVALIDCALL static_cast<HRESULT>(0x88780032u)
#define DSERR_BADFORMAT static_cast<HRESULT>(0x88780064u)
#define DSERR_NODRIVER static_cast<HRESULT>(0x88780078u)
#define DSERR_BUFFERLOST static_cast<HRESULT>(0x88780096u)

inline constexpr IID IID_IDirectSound = {0x279AFA83, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr IID IID_IDirectSoundBuffer = {0x279AFA85, 0x4981, 0x11CE, {0xA5, 0x21, 0x00, 0x20, 0xAF, 0x0B, 0xE5, 0x60}};
inline constexpr IID IID_IDirectSoundCapture = {0xB0210781, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
inline constexpr IID IID_IDirectSoundCaptureBuffer = {0xB0210782, 0x89CD, 0x11D0, {0xAF, 0x08, 0x00, 0xA0, 0xC9, 0x25, 0xCD, 0x16}};
inline constexpr IID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
// The private class whose factory makes the property set.
inline constexpr CLSID CLSID_DirectSoundPrivate = {0x11AB3EC0, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
inline constexpr GUID DSPROPSETID_DirectSoundDevice = {0x84624F82, 0x25EC, 0x11D1, {0xA4, 0xD8, 0x00, 0xC0, 0x4F, 0xC2, 0x8A, 0xCA}};
#define DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A 7u
#define DIRECTSOUNDDEVICE_DATAFLOW_RENDER 0u
#define DIRECTSOUNDDEVICE_DATAFLOW_CAPTURE 1u

struct DSBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  WAVEFORMATEX* lpwfxFormat;
  GUID guid3DAlgorithm;
};

struct DSCBUFFERDESC {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwBufferBytes;
  DWORD dwReserved;
  WAVEFORMATEX* lpwfxFormat;
  DWORD dwFXCount;
  void* lpDSCFXDesc;
};

// One device of the enumeration (property 7).
struct DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA {
  DWORD Type;
  DWORD DataFlow;  // DIRECTSOUNDDEVICE_DATAFLOW_*
  GUID DeviceId;
  LPSTR Description;
  LPSTR Module;
  LPSTR Interface;
  ULONG WaveDeviceId;
};
typedef BOOL (*LPFNDIRECTSOUNDDEVICEENUMERATECALLBACKA)(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA* data,
                                                        void* context);
struct DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA {
  LPFNDIRECTSOUNDDEVICEENUMERATECALLBACKA Callback;
  void* Context;
};

struct IDirectSoundBuffer : IUnknown {
  virtual HRESULT GetCurrentPosition(DWORD* play, DWORD* write) = 0;
  virtual HRESULT GetStatus(DWORD* status) = 0;
  virtual HRESULT GetVolume(LONG* volume) = 0;
  // Two regions when the span wraps; DSERR_BUFFERLOST while the buffer is lost.
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                       DWORD flags) = 0;
  virtual HRESULT Play(DWORD reserved, DWORD priority, DWORD flags) = 0;
  virtual HRESULT SetCurrentPosition(DWORD position) = 0;
  // Hundredths of a decibel, DSBVOLUME_MIN to DSBVOLUME_MAX.
  virtual HRESULT SetVolume(LONG volume) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;
  virtual HRESULT Restore() = 0;

 protected:
  ~IDirectSoundBuffer() = default;
};

struct IDirectSound : IUnknown {
  virtual HRESULT CreateSoundBuffer(const DSBUFFERDESC* desc, IDirectSoundBuffer** buffer, IUnknown* outer) = 0;
  // Recorded only.
  virtual HRESULT SetCooperativeLevel(HWND window, DWORD level) = 0;

 protected:
  ~IDirectSound() = default;
};

struct IDirectSoundCaptureBuffer : IUnknown {
  virtual HRESULT GetCurrentPosition(DWORD* capture, DWORD* read) = 0;
  virtual HRESULT GetStatus(DWORD* status) = 0;
  virtual HRESULT Lock(DWORD offset, DWORD bytes, void** part1, DWORD* bytes1, void** part2, DWORD* bytes2,
                       DWORD flags) = 0;
  virtual HRESULT Start(DWORD flags) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Unlock(void* part1, DWORD bytes1, void* part2, DWORD bytes2) = 0;

 protected:
  ~IDirectSoundCaptureBuffer() = default;
};

struct IDirectSoundCapture : IUnknown {
  virtual HRESULT CreateCaptureBuffer(const DSCBUFFERDESC* desc, IDirectSoundCaptureBuffer** buffer,
                                      IUnknown* outer) = 0;

 protected:
  ~IDirectSoundCapture() = default;
};

struct IKsPropertySet : IUnknown {
  virtual HRESULT Get(REFGUID set, ULONG id, void* instance, ULONG instanceLength, void* data, ULONG dataLength,
                      ULONG* returned) = 0;
  virtual HRESULT Set(REFGUID set, ULONG id, void* instance, ULONG instanceLength, void* data,
                      ULONG dataLength) = 0;
  virtual HRESULT QuerySupport(REFGUID set, ULONG id, ULONG* support) = 0;

 protected:
  ~IKsPropertySet() = default;
};

// A null device (or GUID_NULL) is the flow's default endpoint; an unknown
// GUID gives DSERR_NODRIVER.
HRESULT DirectSoundCreate(const GUID* device, IDirectSound** out, IUnknown* outer);
HRESULT DirectSoundCaptureCreate(const GUID* device, IDirectSoundCapture** out, IUnknown* outer);
// The class object of CLSID_DirectSoundPrivate (an IClassFactory whose
// instances answer IKsPropertySet); CLASS_E_CLASSNOTAVAILABLE for others.
HRESULT DirectSoundDllGetClassObject(REFCLSID clsid, REFIID riid, void** out);
