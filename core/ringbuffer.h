// QORCBUFFER: a locked byte ring buffer shared by one producer and one
// consumer thread (audio between capture, network and playback).
#pragma once
#include "core/lock.h"
#include "core/record.h"

#include <plat/types.h>

struct QORCBUFFER {
  QORRecordHeader header;  // "+QORCBUFFER", reference count 1 after init
  LONG writePos;           // next byte to write, 0 <= writePos < capacity
  LONG readPos;            // next byte to read
  LONG fill;               // bytes stored, 0 <= fill <= capacity
  LONG capacity;           // bytes of storage
  LONG skipCount;          // coming reads answered without data
  BYTE* storage;           // capacity + 3 zeroed bytes
  NamedLock* lock;         // "QORCBUFFER"
};

// True when buffer is a live, initialised ring buffer.
bool IsQORCBuffer(const void* buffer);

// Stamps and registers the record (reference count 1), allocates the storage
// and the lock, then resets. A negative capacity counts as 0.
void QORCBufferInit(QORCBUFFER* buffer, LONG capacity);
// Heap-allocated buffer, initialised; released with QORCBufferRelease or
// QORCBufferDelete.
QORCBUFFER* QORCBufferNew(LONG capacity);
// Under the lock: zero the storage, positions, fill and skip count.
void QORCBufferReset(QORCBUFFER* buffer);
// Under the lock: new storage of the given capacity, then reset (data is lost).
void QORCBufferResize(QORCBUFFER* buffer, LONG capacity);
// 0, or a negative number (minus the bytes dropped by the last pass) when the
// oldest bytes were dropped to make room. Null bytes or length <= 0 write
// nothing; a buffer of capacity 0 drops everything.
LONG QORCBufferWrite(QORCBUFFER* buffer, const void* bytes, LONG length);
// 1 when length bytes were taken (copied, or discarded with a null
// destination); 0 for a skipped read (destination untouched) or an underrun
// (destination zeroed, nothing consumed).
LONG QORCBufferRead(QORCBUFFER* buffer, void* destination, LONG length);
// Callers that read the fill and then read or write hold the (re-entrant)
// lock around both.
void QORCBufferLock(QORCBUFFER* buffer);
void QORCBufferUnlock(QORCBUFFER* buffer);
// Frees storage and lock of an embedded buffer; the record is no longer live.
void QORCBufferFree(QORCBUFFER* buffer);
// QORCBufferFree, then frees the heap record itself.
void QORCBufferDelete(QORCBUFFER* buffer);
// Drops one reference; deletes the buffer when the count falls from 1 to 0.
// Returns the new count (a count already at 0 or below is left as is).
LONG QORCBufferRelease(QORCBUFFER* buffer);
