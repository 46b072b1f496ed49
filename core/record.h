// Typed records: the common header, stamping, and the checks that prove a
// pointer received from elsewhere is a live record of the expected type.
//
// A record is proven by membership in the platform's registry of live
// records (registered when stamped, dropped when unstamped or when its heap
// block is freed) plus a tag-prefix check. Nothing here reads memory that the
// platform does not know to be live.
#pragma once
#include <plat/types.h>

#include <cstddef>

constexpr std::size_t kQORTagArea = 65;  // tag text (at most 64 characters) + NUL
constexpr std::size_t kQORTagMax = 64;

// Header at the start of every typed record.
struct QORRecordHeader {
  char tag[kQORTagArea];
  LONG instance;  // 0, or the type's instance counter when stamped
  LONG refCount;  // 1 after construction for records that count holders
};

// The catalogue of record tags. Each family's type check passes its own
// record size with its tag to QORIsTypedRecord.
#define QOR_TAG_LLITEM "+LLITEM"
#define QOR_TAG_MARSHAL_FORMAT "+QORHSMARSHAL%08X"  // formatted with the process id
#define QOR_TAG_CBUFFER "+QORCBUFFER"
#define QOR_TAG_HANDLE "+QORHANDLE"
#define QOR_TAG_TIMER "+QORTIMER"
#define QOR_TAG_VFSHANDLE "+QORHSVFSHANDLE"
#define QOR_TAG_JSARRAY "+JSARRAY"
#define QOR_TAG_RETURNDATA "+QORRETURNDATA"
#define QOR_TAG_II "+QORII"
#define QOR_TAG_PLUGIN "+QORPLUGIN"
#define QOR_TAG_THUNKDATA "+QORTHUNKDATA"
#define QOR_TAG_BEGINTHREADEXPARAM "+BEGINTHREADEXPARAM"
#define QOR_TAG_BASECONTAINER "+QORBASECONTAINER"
#define QOR_TAG_BEHAVIOR "+CQORBehavior"  // follows the object's interface pointers
#define QOR_TAG_ACCESSTOKEN "+QORIBCACCESSTOKEN"
#define QOR_TAG_BASEWINDOW "+QORBASEWINDOW"
#define QOR_TAG_VMENUWINDOW "+VMENUWINDOW"
#define QOR_TAG_MESSAGEBOX "+QORMESSAGEBOX"
#define QOR_TAG_MOTION "+QORMOTION"
#define QOR_TAG_BASESKIN "+QORBASESKIN"
#define QOR_TAG_TVITEM "+QORTVITEM"
#define QOR_TAG_LVITEM "+QORLVITEM"
#define QOR_TAG_SIP "+QORSIP"

// True when the address is non-null and the platform knows the whole range
// [address, address + size) to be committed, writable memory inside one
// region (a live heap block or a registered region). Never touches the memory.
bool QORIsValidPointer(const void* address, std::size_t size);

// True when both are non-null and the record's first n bytes equal the tag's
// first n bytes, n = length of the tag capped at 64 (so a longer tag in the
// record that merely begins with the text passes). The record bytes are only
// read once the platform reports them as committed, readable memory; anything
// else fails instead of faulting.
bool QORCheckTag(const char* tag, const void* record);

// Registry membership for recordSize bytes plus the tag-prefix check: the
// check behind every typed-record test (IsLLItem, ...).
bool QORIsTypedRecord(const void* record, std::size_t recordSize, const char* tag);

// Stamps a record: NUL-pads the tag area with the tag (at most 64 characters);
// with a counter, increments it atomically and stores the new value as the
// instance number; then registers the record (recordSize bytes from its start)
// as live. recordSize is at least the header.
void QORRecordStamp(void* record, const char* tag, volatile LONG* counter,
                    std::size_t recordSize = sizeof(QORRecordHeader));

// Construction steps 1-4 in order: zero the header, stamp (as above) and,
// when counted, set the reference count to 1.
void QORRecordConstruct(void* record, const char* tag, volatile LONG* counter,
                        bool counted, std::size_t recordSize);

// Drops the record from the live registry and clears its tag, so a later
// check on the same address fails (records freed with HeapFree are dropped by
// the heap as well).
void QORRecordUnstamp(void* record);

// The record's instance number (0 for null).
LONG QORRecordInstance(const void* record);
