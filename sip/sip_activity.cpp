// The calls that use the voice engine, kept on the record of the document
// that owns the account: the user list, the conference table and the
// activity events of the document.
#include <plat/sync.h>

#include <memory>
#include <vector>

#include "core/log.h"
#include "ui/container_record.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"

namespace {

class UsersLock {
 public:
  explicit UsersLock(QORBASECONTAINER* record) : record_(record) { EnterCriticalSection(&record_->voiceEngineLock); }
  ~UsersLock() { LeaveCriticalSection(&record_->voiceEngineLock); }
  UsersLock(const UsersLock&) = delete;
  UsersLock& operator=(const UsersLock&) = delete;

 private:
  QORBASECONTAINER* record_;
};

void DestroyUser(SharedHandleBase* handle) { delete static_cast<SIPHandle*>(handle); }
const SIPHandle& CallOf(const SharedHandleBase* handle) { return *static_cast<const SIPHandle*>(handle); }

std::shared_ptr<SIPScriptTarget> Target(const SIPHandle& h) {
  SIPAccountSettings* s = h ? SIPGetRootSettings(h.get()) : nullptr;
  return s ? s->container : nullptr;
}

// What the record keeps of its media document. Every registered call holds
// the document and the document's view holds the focused and conference
// calls, so the record's going takes the view down with it: otherwise the
// calls registered at that moment would keep each other alive.
struct RecordMedia {
  std::shared_ptr<SIPMediaDocument> document = std::make_shared<SIPMediaDocument>();
  RecordMedia() { document->view.store(std::make_shared<const SIPMediaView>()); }
  ~RecordMedia() { document->view.store(nullptr); }
  RecordMedia(const RecordMedia&) = delete;
  RecordMedia& operator=(const RecordMedia&) = delete;
};

// The record's media document (under the user-list lock), made on first use.
std::shared_ptr<SIPMediaDocument> MediaOf(QORBASECONTAINER* record, const std::shared_ptr<SIPScriptTarget>& target) {
  if (!record->voiceEngineMedia) record->voiceEngineMedia = std::make_shared<RecordMedia>();
  std::shared_ptr<SIPMediaDocument> media = std::static_pointer_cast<RecordMedia>(record->voiceEngineMedia)->document;
  // Several accounts' targets may share the record; the taps need one that lives.
  if (!media->Target()) media->SetTarget(target);
  return media;
}

// Recounts under the user-list lock; answers the event to send afterwards
// (nothing is called into script under the lock).
const char* Recount(QORBASECONTAINER* record, SIPHandle* focused) {
  for (const SharedHandleBase*& c : record->conference) c = nullptr;
  record->conferenceCount = 0;
  int active = 0;
  for (const QORVoiceEngineUser& u : record->voiceEngineUsers) {
    const SIPHandle& h = CallOf(u.handle);
    if (!SIPIsTransactionLive(h)) continue;
    if (h->call.focus) *focused = h;
    if (h->call.conference) {
      // The table never takes more than its slots; further calls are left out.
      if (record->conferenceCount < kQORConferenceSlots) {
        record->conference[record->conferenceCount++] = u.handle;
      } else {
        LogPrint("QORVEUpdateActivity: SIP: %08X - conference table full, call left out", SIPWeakId(h));
      }
      ++active;
    }
    if (!SIPIsTransactionHeld(h, true)) ++active;
  }
  if (active > 0 && record->voiceEngineActive.load() == 0) {
    record->voiceEngineActive.store(1);
    return "QOROnStartVEActivity";
  }
  if (active == 0 && record->voiceEngineActive.load() == 1) {
    record->voiceEngineActive.store(0);
    return "QOROnStopVEActivity";
  }
  return nullptr;
}

// Publishes the focus and the conference table to the audio taps (under
// the user-list lock, so views are published in the order of the changes).
// Answers the view replaced, for the caller to release after the lock: it
// may hold the last references to calls.
std::shared_ptr<const SIPMediaView> Publish(QORBASECONTAINER* record, SIPMediaDocument& media,
                                            const SIPHandle& focused) {
  auto view = std::make_shared<SIPMediaView>();
  view->focused = focused;
  view->conferenceCount = record->conferenceCount;
  for (int i = 0; i < record->conferenceCount; ++i) view->conference[i] = CallOf(record->conference[i]);
  std::shared_ptr<const SIPMediaView> old = media.view.load();
  media.view.store(std::move(view));
  return old;
}

// What a change leaves to do after the user-list lock: the event to send,
// and the references to drop (the last one may destroy a call).
struct AfterLock {
  const char* event = nullptr;
  std::vector<QORVoiceEngineUser> removed;
  std::shared_ptr<const SIPMediaView> oldView;
  SIPHandle focused;
};

void Finish(const std::shared_ptr<SIPScriptTarget>& target, AfterLock& after) {
  after.oldView.reset();
  after.removed.clear();
  after.focused = SIPHandle();
  if (target && after.event) target->InvokeEvent(after.event, SIPEventArgs(), 1);
}

void RecountAndPublish(QORBASECONTAINER* record, const std::shared_ptr<SIPScriptTarget>& target, AfterLock& after) {
  const std::shared_ptr<SIPMediaDocument> media = MediaOf(record, target);
  after.event = Recount(record, &after.focused);
  after.oldView = Publish(record, *media, after.focused);
}

}  // namespace

SIPScriptTarget::SIPScriptTarget() = default;
// The target's own record, when it made one, goes with it and so does its view.
SIPScriptTarget::~SIPScriptTarget() = default;

QORBASECONTAINER* SIPScriptTarget::VoiceEngineRecord() {
  if (QORBASECONTAINER* record = ContainerRecord()) return record;
  std::call_once(ownRecordOnce_, [this] { ownRecord_ = std::make_unique<QORBASECONTAINER>(); });
  return ownRecord_.get();
}

bool QORVERegister(const SIPHandle& h, bool on) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  QORBASECONTAINER* record = target ? target->VoiceEngineRecord() : nullptr;
  if (!record) return false;
  bool result = false;
  AfterLock after;
  {
    UsersLock g(record);
    std::vector<QORVoiceEngineUser>& users = record->voiceEngineUsers;
    if (on) {
      // Calls destroyed while still listed leave the list now.
      for (size_t i = 0; i < users.size();) {
        if (!SIPIsTransactionLive(CallOf(users[i].handle))) {
          after.removed.push_back(std::move(users[i]));
          users.erase(users.begin() + static_cast<ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
      bool found = false;
      for (const QORVoiceEngineUser& u : users) found = found || u.key == h.get();
      h->call.taps.document.store(MediaOf(record, target));
      if (!found) {
        users.emplace_back(h.get(), new SIPHandle(h), &DestroyUser);
        LogPrint("QORVERegister: ADD - SIP: %08X, Length: %d", SIPWeakId(h), static_cast<int>(users.size()));
      }
      result = true;
    } else {
      for (size_t i = 0; i < users.size(); ++i) {
        if (users[i].key == h.get()) {
          h->call.taps.document.store(nullptr);
          after.removed.push_back(std::move(users[i]));
          users.erase(users.begin() + static_cast<ptrdiff_t>(i));
          result = true;
          break;
        }
      }
    }
    RecountAndPublish(record, target, after);
  }
  Finish(target, after);
  return result;
}

LONG QORVEUpdateActivity(const SIPHandle& h) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  QORBASECONTAINER* record = target ? target->VoiceEngineRecord() : nullptr;
  if (!record) return 1;
  AfterLock after;
  {
    UsersLock g(record);
    RecountAndPublish(record, target, after);
  }
  Finish(target, after);
  return 1;
}

void SIPSetMediaSwitches(const SIPHandle& h, bool microphoneOn, bool speakerOn) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  QORBASECONTAINER* record = target ? target->VoiceEngineRecord() : nullptr;
  if (!record) return;
  record->microphoneOn.store(microphoneOn ? 1 : 0);
  record->speakerOn.store(speakerOn ? 1 : 0);
}

int QORVEConferenceCount(const SIPHandle& h) {
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  QORBASECONTAINER* record = target ? target->VoiceEngineRecord() : nullptr;
  if (!record) return 0;
  UsersLock g(record);
  return record->conferenceCount;
}

std::vector<SIPHandle> QORVEUsers(const SIPHandle& h) {
  std::vector<SIPHandle> out;
  std::shared_ptr<SIPScriptTarget> target = Target(h);
  QORBASECONTAINER* record = target ? target->VoiceEngineRecord() : nullptr;
  if (!record) return out;
  UsersLock g(record);
  for (const QORVoiceEngineUser& u : record->voiceEngineUsers) {
    const SIPHandle& call = CallOf(u.handle);
    if (SIPIsTransactionLive(call)) out.push_back(call);
  }
  return out;
}
