// The calls that use the voice engine, per document: the user list, the
// conference table and the activity events of the document.
#include <plat/sync.h>

#include <map>
#include <memory>
#include <vector>

#include "core/log.h"
#include "htmlhost/interim_container.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"

namespace {

constexpr int kConferenceSlots = 100;

struct ActivityRecord {
  std::vector<std::pair<SIPTransaction*, SIPHandle>> users;
  SIPHandle conference[kConferenceSlots];
  int conferenceCount = 0;
  int32_t active = 0;
  SIPHandle focused;  // the live user with the focus
  bool microphoneOn = true, speakerOn = true;
  // What the audio taps of the document's calls read.
  std::shared_ptr<SIPMediaDocument> media = std::make_shared<SIPMediaDocument>();
  std::weak_ptr<SIPScriptTarget> owner;  // the document the record belongs to
};

// One record per document; the lock is the user-list lock of all of them.
struct Registry {
  Registry() { plat::InitializeNamedCriticalSection(&lock, "SIPVEUsers"); }
  CRITICAL_SECTION lock;
  std::map<SIPScriptTarget*, ActivityRecord> records;
};
Registry& Users() {
  static Registry* r = new Registry;
  return *r;
}

class UsersLock {
 public:
  UsersLock() { EnterCriticalSection(&Users().lock); }
  ~UsersLock() { LeaveCriticalSection(&Users().lock); }
};

// The document's record (under the user-list lock). A record left by a
// document that is gone is started afresh when a new document comes to
// have the same address.
ActivityRecord& RecordOf(const std::shared_ptr<SIPScriptTarget>& target) {
  ActivityRecord& a = Users().records[target.get()];
  if (a.owner.lock() != target) {
    // Calls still pointing at the old view no longer keep each other alive.
    a.media->view.store(nullptr);
    a = ActivityRecord();
    a.owner = target;
    a.media->target = target;
  }
  return a;
}

std::shared_ptr<SIPScriptTarget> Target(const SIPHandle& h) {
  SIPAccountSettings* s = h ? SIPGetRootSettings(h.get()) : nullptr;
  return s ? s->container : nullptr;
}

// Recounts under the user-list lock; answers the event to send afterwards
// (nothing is called into script under the lock).
const char* Recount(ActivityRecord& a) {
  for (SIPHandle& c : a.conference) c = SIPHandle();
  a.conferenceCount = 0;
  int active = 0;
  a.focused = SIPHandle();
  for (auto& [t, h] : a.users) {
    if (!SIPIsTransactionLive(h)) continue;
    if (h->call.focus) a.focused = h;
    if (h->call.conference) {
      if (a.conferenceCount < kConferenceSlots) {
        a.conference[a.conferenceCount++] = h;
      } else {
        LogPrint("QORVEUpdateActivity: SIP: %08X - conference table full, call left out", SIPWeakId(h));
      }
      ++active;
    }
    if (!h->localHold && !h->remoteHold && !SIPIsHeldAboveTransaction(h.get())) ++active;
  }
  if (active > 0 && a.active == 0) {
    a.active = 1;
    return "QOROnStartVEActivity";
  }
  if (active == 0 && a.active == 1) {
    a.active = 0;
    return "QOROnStopVEActivity";
  }
  return nullptr;
}

// Publishes the switches, the focus and the conference table to the audio
// taps (under the user-list lock).
void Publish(ActivityRecord& a) {
  auto view = std::make_shared<SIPMediaView>();
  view->microphoneOn = a.microphoneOn;
  view->speakerOn = a.speakerOn;
  view->focused = a.focused;
  view->conferenceCount = a.conferenceCount;
  for (int i = 0; i < a.conferenceCount; ++i) view->conference[i] = a.conference[i];
  a.media->view.store(std::move(view));
}

void Tell(const std::shared_ptr<SIPScriptTarget>& target, const char* name) {
  if (target && name) target->InvokeEvent(name, SIPEventArgs(), 1);
}

}  // namespace

bool QORVERegister(const SIPHandle& h, bool on) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  if (!target) return false;
  bool result = false;
  const char* event = nullptr;
  {
    UsersLock g;
    ActivityRecord& a = RecordOf(target);
    if (on) {
      for (size_t i = 0; i < a.users.size();) {
        if (!SIPIsTransactionLive(a.users[i].second))
          a.users.erase(a.users.begin() + static_cast<ptrdiff_t>(i));
        else
          ++i;
      }
      bool found = false;
      for (auto& u : a.users) found = found || u.first == h.get();
      h->call.taps.document.store(a.media);
      if (!found) {
        a.users.emplace_back(h.get(), h);
        LogPrint("QORVERegister: ADD - SIP: %08X, Length: %d", SIPWeakId(h), static_cast<int>(a.users.size()));
      }
      result = true;
    } else {
      for (size_t i = 0; i < a.users.size(); ++i) {
        if (a.users[i].first == h.get()) {
          h->call.taps.document.store(nullptr);
          a.users.erase(a.users.begin() + static_cast<ptrdiff_t>(i));
          result = true;
          break;
        }
      }
    }
    event = Recount(a);
    Publish(a);
  }
  Tell(target, event);
  return result;
}

LONG QORVEUpdateActivity(const SIPHandle& h) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  if (!target) return 1;
  const char* event = nullptr;
  {
    UsersLock g;
    ActivityRecord& a = RecordOf(target);
    event = Recount(a);
    Publish(a);
  }
  Tell(target, event);
  return 1;
}

void SIPSetMediaSwitches(const SIPHandle& h, bool microphoneOn, bool speakerOn) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  if (!target) return;
  if (QORBASECONTAINER* container = target->ContainerRecord()) {
    container->microphoneOn.store(microphoneOn ? 1 : 0);
    container->speakerOn.store(speakerOn ? 1 : 0);
    return;
  }
  UsersLock g;
  ActivityRecord& a = RecordOf(target);
  a.microphoneOn = microphoneOn;
  a.speakerOn = speakerOn;
  Publish(a);
}

int QORVEConferenceCount(const SIPHandle& h) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  if (!target) return 0;
  UsersLock g;
  return RecordOf(target).conferenceCount;
}
