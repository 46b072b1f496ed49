// The Core Audio face of the virtual audio system: the device enumerator (a
// class of the COM runtime), device collections, devices with their
// friendly-name property store, endpoint and session volumes, and the audio
// client with its render, capture and clock services. Every object is agile
// and safe to use from several threads.
#pragma once
#include <plat/audio.h>
#include <plat/guids.h>
#include <plat/ole.h>

// Declares the constants, binary records and abstract interfaces through which a program finds
// audio devices and streams sound. Control runs from the enumerator to a device, then through that
// device's Activate, which hands out a client, endpoint volume or session manager according to the
// interface id. A client is first initialised with a format, and its GetService then yields the
// render, capture or clock object working on that same stream. Results come back through out
// parameters, with the HRESULT telling whether they were filled.
#define AUDCLNT_E_EVENTHANDLE_NOT_SET static_cast<HRESULT>(0x88890014u)
// The constant exceeds the signed 32-bit range; the cast turns it into a negative HRESULT, which
// is what FAILED tests for.
#define AUDCLNT_E_INVALID_SIZE static_cast<HRESULT>(0x88890009u)
#define AUDCLNT_STREAMFLAGS_EVENTCALLBACK 0x00040000u
#define AUDCLNT_STREAMFLAGS_NOPERSIST 0x00080000u
#define WAVE_FORMAT_PCM 1
#define STGM_READ 0x00000000u
#define VT_LPWSTR 31
#define STG_E_ACCESSDENIED static_cast<HRESULT>(0x80030005u)
#define ENDPOINT_HARDWARE_SUPPORT_VOLUME 0x1u
#define ENDPOINT_HARDWARE_SUPPORT_MUTE 0x2u
#define ENDPOINT_HARDWARE_SUPPORT_METER 0x4u

using REFERENCE_TIME = int64_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using LPCGUID = const GUID*;

enum EDataFlow { eRender = 0, eCapture = 1, eAll = 2 };
enum ERole { eConsole = 0, eMultimedia = 1, eCommunications = 2 };
enum AUDCLNT_SHAREMODE { AUDCLNT_SHAREMODE_SHARED = 0, AUDCLNT_SHAREMODE_EXCLUSIVE = 1 };

#pragma pack(push, 1)
// Packing to one byte keeps the record at 18 bytes; natural alignment would pad it to 20 and
// misplace whatever follows it. For PCM the fields depend on each other: 2 channels of 16 bits
// give nBlockAlign 2 * 16 / 8 = 4, and at 48000 frames a second nAvgBytesPerSec is 48000 * 4 =
// 192000.
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign;
  WORD wBitsPerSample;
  // Counts the format bytes that follow the record, which sizeof leaves out, so a full copy needs
  // sizeof(WAVEFORMATEX) + cbSize bytes.
  WORD cbSize;
};
#pragma pack(pop)

// A property is identified by both parts together; the same pid under another fmtid is a different
// property.
struct PROPERTYKEY {
  GUID fmtid;
  DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

// A property value: empty, a 32-bit number, a variant boolean or a CoTaskMem
// wide text.
struct PROPVARIANT {
  VARTYPE vt;
  WORD reserved1, reserved2, reserved3;
  // The members share storage, so vt must be checked before one is read: pwszVal is a pointer only
  // under VT_LPWSTR.
  union {
    ULONG ulVal;
    LONG lVal;
    VARIANT_BOOL boolVal;
    LPWSTR pwszVal;
    uint64_t uhVal;
  };
};
// For fresh storage only: the old contents are overwritten without being freed, so a value that
// still owns text would leak it.
inline void PropVariantInit(PROPVARIANT* p) {
  p->vt = VT_EMPTY;
  p->reserved1 = p->reserved2 = p->reserved3 = 0;
  // Clears the union through its 64-bit member, so the pointer reads as null too; writing ulVal
  // would leave half of it unset.
  p->uhVal = 0;
}
HRESULT PropVariantClear(PROPVARIANT* p);

// Being inline, these ids can sit in a header included by many sources without duplicate
// definitions at link time.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDeviceCollection = {0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMDevice = {0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IPropertyStore = {0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};
inline constexpr IID IID_IAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioRenderClient = {0xF294ACFC, 0x3146, 0x4483, {0xA7, 0xBF, 0xAD, 0xDC, 0xA7, 0xC2, 0x60, 0xE2}};
inline constexpr IID IID_IAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
inline constexpr IID IID_IAudioClock = {0xCD63314F, 0x3FBA, 0x4A1B, {0x81, 0x2C, 0xEF, 0x96, 0x35, 0x87, 0x28, 0xE7}};
inline constexpr IID IID_IAudioEndpointVolume = {0x5CDF2C82, 0x841E, 0x4546, {0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A}};
inline constexpr IID IID_IAudioSessionManager = {0xBFA971F1, 0x4D5E, 0x40BB, {0x93, 0x5E, 0x96, 0x70, 0x39, 0xBF, 0xBE, 0xE4}};
inline constexpr IID IID_ISimpleAudioVolume = {0x87CE5498, 0x68D6, 0x44E5, {0x92, 0x15, 0x6D, 0xA4, 0x7E, 0xF8, 0x83, 0xD8}};
inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

struct IPropertyStore : IUnknown {
  virtual HRESULT GetCount(DWORD* count) = 0;
  virtual HRESULT GetAt(DWORD index, PROPERTYKEY* key) = 0;
  virtual HRESULT GetValue(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
  virtual HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) = 0;
  virtual HRESULT Commit() = 0;

 protected:
  // Protected and non-virtual: deleting through an interface pointer does not compile, so holders
  // must use Release, and no destructor entry joins the method table. The interfaces below follow
  // the same pattern.
  ~IPropertyStore() = default;
};

struct IMMDevice : IUnknown {
  // The void pointer carries no type, so out must point to a pointer of exactly the interface that
  // iid names.
  virtual HRESULT Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) = 0;
  virtual HRESULT OpenPropertyStore(DWORD access, IPropertyStore** store) = 0;
  virtual HRESULT GetId(LPWSTR* id) = 0;  // CoTaskMem text
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
  virtual HRESULT GetCount(UINT* count) = 0;
  virtual HRESULT Item(UINT index, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceCollection() = default;
};

struct IMMDeviceEnumerator : IUnknown {
  virtual HRESULT EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) = 0;
  virtual HRESULT GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) = 0;
  virtual HRESULT GetDevice(LPCWSTR id, IMMDevice** device) = 0;

 protected:
  ~IMMDeviceEnumerator() = default;
};

struct IAudioEndpointVolume : IUnknown {
  virtual HRESULT GetChannelCount(UINT* count) = 0;
  virtual HRESULT SetMasterVolumeLevel(float db, LPCGUID context) = 0;
  // Sets the same master level as SetMasterVolumeLevel, but on a 0.0 to 1.0 scale instead of
  // decibels.
  virtual HRESULT SetMasterVolumeLevelScalar(float level, LPCGUID context) = 0;
  virtual HRESULT GetMasterVolumeLevel(float* db) = 0;
  virtual HRESULT GetMasterVolumeLevelScalar(float* level) = 0;
  virtual HRESULT SetMute(BOOL mute, LPCGUID context) = 0;
  virtual HRESULT GetMute(BOOL* mute) = 0;
  virtual HRESULT GetVolumeStepInfo(UINT* step, UINT* stepCount) = 0;
  virtual HRESULT GetVolumeRange(float* minDb, float* maxDb, float* incrementDb) = 0;
  virtual HRESULT QueryHardwareSupport(DWORD* mask) = 0;

 protected:
  ~IAudioEndpointVolume() = default;
};

struct ISimpleAudioVolume : IUnknown {
  virtual HRESULT SetMasterVolume(float level, LPCGUID context) = 0;
  virtual HRESULT GetMasterVolume(float* level) = 0;
  virtual HRESULT SetMute(BOOL mute, LPCGUID context) = 0;
  virtual HRESULT GetMute(BOOL* mute) = 0;

 protected:
  ~ISimpleAudioVolume() = default;
};

struct IAudioSessionManager : IUnknown {
  // The default session (null guid) of this process; crossProcess must be FALSE.
  virtual HRESULT GetSimpleAudioVolume(LPCGUID session, DWORD crossProcess, ISimpleAudioVolume** volume) = 0;

 protected:
  ~IAudioSessionManager() = default;
};

struct IAudioClient : IUnknown {
  // Times are in units of 100 ns: a duration of 200000 is 20 ms, or 960 frames at 48000 a second.
  // Buffer, padding and service calls need this to have succeeded first.
  virtual HRESULT Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                             REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID session) = 0;
  virtual HRESULT GetBufferSize(UINT32* frames) = 0;
  virtual HRESULT GetStreamLatency(REFERENCE_TIME* latency) = 0;
  // For a shared render stream, the room left to write is the buffer size less this padding: 960 -
  // 480 leaves 480 frames.
  virtual HRESULT GetCurrentPadding(UINT32* frames) = 0;
  virtual HRESULT IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format, WAVEFORMATEX** closest) = 0;
  virtual HRESULT GetMixFormat(WAVEFORMATEX** format) = 0;  // CoTaskMem
  virtual HRESULT GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) = 0;
  virtual HRESULT Start() = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT SetEventHandle(HANDLE event) = 0;
  virtual HRESULT GetService(REFIID iid, void** out) = 0;

 protected:
  ~IAudioClient() = default;
};

struct IAudioRenderClient : IUnknown {
  // Pairs with ReleaseBuffer, and the pointer is good only until then. Sizes are in frames, not
  // bytes: 480 frames with nBlockAlign 4 are 1920 bytes.
  virtual HRESULT GetBuffer(UINT32 frames, BYTE** data) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames, DWORD flags) = 0;

 protected:
  ~IAudioRenderClient() = default;
};

struct IAudioCaptureClient : IUnknown {
  // Unlike the render side, the frame count is an output here: the packet decides its size, and
  // ReleaseBuffer ends the access to it.
  virtual HRESULT GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* devicePosition,
                            UINT64* qpcPosition) = 0;
  virtual HRESULT ReleaseBuffer(UINT32 frames) = 0;
  virtual HRESULT GetNextPacketSize(UINT32* frames) = 0;

 protected:
  ~IAudioCaptureClient() = default;
};

struct IAudioClock : IUnknown {
  virtual HRESULT GetFrequency(UINT64* frequency) = 0;
  // Position is in units of GetFrequency, not necessarily frames; dividing gives seconds, so 96000
  // at a frequency of 192000 is 0.5 s.
  virtual HRESULT GetPosition(UINT64* position, UINT64* qpcPosition) = 0;
  virtual HRESULT GetCharacteristics(DWORD* characteristics) = 0;

 protected:
  ~IAudioClock() = default;
};

namespace plat::audio {
// Registers CLSID_MMDeviceEnumerator with the COM runtime (once; later calls do nothing).
void RegisterCoreAudioClasses();
}  // namespace plat::audio
