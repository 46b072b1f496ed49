// DirectX media objects: the media-object and media-buffer interfaces, media
// types and the property keys of the system's voice-capture object.
//
// The system's voice-capture (echo-cancelling) class CLSID_CWMAudioAEC is
// declared but not registered with the COM runtime, so creating it answers
// REGDB_E_CLASSNOTREG and callers take their own path; tests register a
// scripted object under the same class id.
#pragma once
#include <plat/coreaudio.h>

// Sets the contract between a caller and a streaming media object. The caller describes each
// stream with a DMO_MEDIA_TYPE, then moves data in IMediaBuffer objects: ProcessInput takes one
// buffer, while ProcessOutput fills the buffers listed in an array of DMO_OUTPUT_DATA_BUFFER.
// Types have to be agreed before data can flow. The property keys at the end select how the
// voice-capture object works and are set apart from the stream calls.
#define DMO_E_INVALIDSTREAMINDEX static_cast<HRESULT>(0x80040201u)
#define DMO_E_INVALIDTYPE static_cast<HRESULT>(0x80040202u)
#define DMO_E_TYPE_NOT_SET static_cast<HRESULT>(0x80040203u)
#define DMO_E_NOTACCEPTING static_cast<HRESULT>(0x80040204u)
// A bit in dwStatus, not an HRESULT: the object still holds output for that stream, so the caller
// repeats ProcessOutput until the bit is clear.
#define DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE 0x01000000u

// Has the same fields in the same order as AM_MEDIA_TYPE in plat/dshow.h. Plain assignment copies
// pbFormat and pUnk without duplicating what they own, so only one of the copies may go to
// MoFreeMediaType.
struct DMO_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  // Tells how to read pbFormat; with FORMAT_WaveFormatEx the block holds a WAVEFORMATEX, so check
  // this and cbFormat before casting.
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;
};

struct IMediaBuffer : IUnknown {
  // Sets how many bytes are valid, not the capacity; the length must stay within what GetMaxLength
  // reports.
  virtual HRESULT SetLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* maxLength) = 0;
  virtual HRESULT GetBufferAndLength(BYTE** buffer, DWORD* length) = 0;

 protected:
  // Protected, so deleting through the interface pointer does not compile; lifetime goes through
  // Release.
  ~IMediaBuffer() = default;
};

struct DMO_OUTPUT_DATA_BUFFER {
  IMediaBuffer* pBuffer;
  DWORD dwStatus;
  // In units of 100 ns, so 10 ms is 100000.
  REFERENCE_TIME rtTimestamp;
  REFERENCE_TIME rtTimelength;
};

// The order of the virtual methods fixes their vtable slots, so moving or inserting one breaks
// callers and implementations that are not rebuilt together.
struct IMediaObject : IUnknown {
  virtual HRESULT GetStreamCount(DWORD* inputStreams, DWORD* outputStreams) = 0;
  virtual HRESULT GetInputStreamInfo(DWORD stream, DWORD* flags) = 0;
  virtual HRESULT GetOutputStreamInfo(DWORD stream, DWORD* flags) = 0;
  virtual HRESULT GetInputType(DWORD stream, DWORD typeIndex, DMO_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetOutputType(DWORD stream, DWORD typeIndex, DMO_MEDIA_TYPE* type) = 0;
  virtual HRESULT SetInputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) = 0;
  virtual HRESULT SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) = 0;
  virtual HRESULT GetInputCurrentType(DWORD stream, DMO_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetOutputCurrentType(DWORD stream, DMO_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetInputSizeInfo(DWORD stream, DWORD* size, DWORD* maxLookahead, DWORD* alignment) = 0;
  virtual HRESULT GetOutputSizeInfo(DWORD stream, DWORD* size, DWORD* alignment) = 0;
  virtual HRESULT GetInputMaxLatency(DWORD stream, REFERENCE_TIME* latency) = 0;
  virtual HRESULT SetInputMaxLatency(DWORD stream, REFERENCE_TIME latency) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT Discontinuity(DWORD stream) = 0;
  virtual HRESULT AllocateStreamingResources() = 0;
  virtual HRESULT FreeStreamingResources() = 0;
  virtual HRESULT GetInputStatus(DWORD stream, DWORD* flags) = 0;
  // The object may keep a reference to the buffer after returning, so the caller must not reuse
  // its memory until that reference is released.
  virtual HRESULT ProcessInput(DWORD stream, IMediaBuffer* buffer, DWORD flags, REFERENCE_TIME timestamp,
                               REFERENCE_TIME timelength) = 0;
  virtual HRESULT ProcessOutput(DWORD flags, DWORD bufferCount, DMO_OUTPUT_DATA_BUFFER* buffers, DWORD* status) = 0;
  virtual HRESULT Lock(LONG lock) = 0;

 protected:
  ~IMediaObject() = default;
};

// Gives the type a zeroed CoTaskMem format block of formatBytes (none for 0).
HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes);
// Frees the format block and releases pUnk; the type's other fields stay.
HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type);

inline constexpr CLSID CLSID_CWMAudioAEC = {0x745057C7, 0xF353, 0x4F2D, {0xA7, 0xEE, 0x58, 0x43, 0x44, 0x77, 0x73, 0x0E}};
inline constexpr IID IID_IMediaObject = {0xD8AD0F58, 0x5494, 0x4102, {0x97, 0xC5, 0xEC, 0x79, 0x8E, 0x59, 0xBC, 0xF4}};
inline constexpr IID IID_IMediaBuffer = {0x59EFF8B9, 0x938C, 0x4A26, {0x82, 0xF2, 0x95, 0xCB, 0x84, 0xCD, 0xC8, 0x37}};
inline constexpr GUID MEDIATYPE_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Differs from MEDIATYPE_Audio only in the first field, so comparing just the tails would confuse
// the two.
inline constexpr GUID MEDIASUBTYPE_PCM = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID FORMAT_WaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

// The voice-capture object's property set.
inline constexpr GUID kWmaAecMaPropertySet = {0x6F52C567, 0x0360, 0x4BD2, {0x96, 0x17, 0xCC, 0xBF, 0x14, 0x21, 0xC9, 0x39}};
// The keys share one property set and differ only in the number, which has gaps (5, 8, 21) and
// must not be renumbered.
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_SYSTEM_MODE = {kWmaAecMaPropertySet, 2};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DMO_SOURCE_MODE = {kWmaAecMaPropertySet, 3};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_DEVICE_INDEXES = {kWmaAecMaPropertySet, 4};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATURE_MODE = {kWmaAecMaPropertySet, 5};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_FEATR_NS = {kWmaAecMaPropertySet, 8};
inline constexpr PROPERTYKEY MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER = {kWmaAecMaPropertySet, 21};
// A value for MFPKEY_WMAAECMA_SYSTEM_MODE, not a key.
#define SINGLE_CHANNEL_AEC 0
