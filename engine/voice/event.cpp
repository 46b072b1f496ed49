/*
 * Wraps one auto-reset event that Set, a one-shot timer or a periodic timer can signal. StartTimer
 * stops both kinds before it arms one, so the two never run together, and the destructor stops
 * them before it closes the handle they signal.
 */
#include "engine/voice/event.h"

#include <plat/clock.h>
#include <plat/wait.h>

#include <new>

namespace vox {

Event* Event::Create() {
  HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!handle) return nullptr;
  Event* event = new (std::nothrow) Event(handle);
  if (!event) CloseHandle(handle);
  return event;
}

Event::~Event() {
  StopTimer();
  CloseHandle(event_);
}

bool Event::Set() { return SetEvent(event_) != FALSE; }

bool Event::Reset() { return ResetEvent(event_) != FALSE; }

EventTypeWrapper Event::Wait(uint32_t maxTimeMs) {
  const DWORD result = WaitForSingleObject(event_, maxTimeMs);
  if (result == WAIT_OBJECT_0) return kEventSignaled;
  if (result == WAIT_TIMEOUT) return kEventTimeout;
  return kEventError;
}

bool Event::StartTimer(bool periodic, uint32_t timeMs) {
  // The stop comes before the range check, so a call refused for its time still ends the earlier
  // timer.
  StopTimer();
  // The timer service takes no delay of 0 or above 1000 s; the period alike.
  if (timeMs < 1 || timeMs > 1000000) return false;
  if (periodic) return period_.Start(event_, timeMs) != FALSE;
  // With TIME_CALLBACK_EVENT_SET the callback argument is an event handle, hence the cast.
  timerId_ = timeSetEvent(timeMs, 0, reinterpret_cast<LPTIMECALLBACK>(event_), 0, TIME_CALLBACK_EVENT_SET);
  return timerId_ != 0;
}

bool Event::StopTimer() {
  if (timerId_ != 0) timeKillEvent(timerId_);
  timerId_ = 0;
  period_.Stop();
  return true;
}

}  // namespace vox
