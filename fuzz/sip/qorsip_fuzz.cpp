// Drives QORSIP account and call objects through InvokeEx with arbitrary
// DISPIDs, call flags and arguments (over-long texts, wrong types, by-reference
// values). Members that start or stop listeners are left out; what the others
// send stays on loopback (names are not resolved, other addresses refused);
// recordings go to one file of the temporary folder (or memory), never to a
// name from the input.
#include <plat/env.h>
#include <plat/file.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "htmlhost/browser_container.h"
#include "script/variant_bridge.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_recording.h"

namespace {

// Each input is a small program for two script objects, an account and a call built on it. The
// first byte sets up recording, then up to 16 steps either write an audio block or call InvokeEx
// with a chosen id, flags and arguments. Setup holds what all inputs share: the window, the
// constructor object, the voice host and the recording file. Reader deals out the bytes. At the
// end the recording is stopped, both objects are released and pushed transactions are popped, so
// that they don't pile up across inputs.
HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// A voice engine with a codec list and nothing else: codec lookups work,
// everything that needs a channel fails.
class CodecListHost final : public SIPVoiceHost {
 public:
  bool HasBase() override { return true; }
  bool HasCodec() override { return true; }
  int32_t LastError() override { return 8003; }
  int32_t NumOfCodecs() override { return 5; }
  // Valid indexes are 0 to 4, in step with NumOfCodecs. A refused index leaves c untouched.
  int32_t GetCodec(int32_t index, SIPCodecInst& c) override {
    static const SIPCodecInst kCodecs[] = {{0, "PCMU", 8000, 160, 1, 64000},
                                           {8, "PCMA", 8000, 160, 1, 64000},
                                           {102, "iLBC", 8000, 240, 1, 13300},
                                           {106, "telephone-event", 8000, 160, 1, 0},
                                           {9, "G722", 16000, 320, 1, 64000}};
    if (index < 0 || index >= 5) return -1;
    c = kCodecs[index];
    return 0;
  }
  int32_t CreateChannel() override { return -1; }
  int32_t DeleteChannel(int32_t) override { return -1; }
  int32_t SetLocalReceiver(int32_t, int32_t, int32_t, const char*, const char*) override { return -1; }
  int32_t GetLocalReceiver(int32_t, int32_t&, int32_t&, char[64]) override { return -1; }
  int32_t StopReceive(int32_t) override { return -1; }
  int32_t StopSend(int32_t) override { return -1; }
  int32_t StopPlayout(int32_t) override { return -1; }
  int32_t SetOnHoldStatus(int32_t, bool, int32_t) override { return -1; }
  int32_t SendTelephoneEvent(int32_t, int32_t, bool, int32_t, int32_t) override { return -1; }
  int32_t SetExternalMediaProcessing(int32_t, bool) override { return -1; }
};

struct Setup {
  // SIPSetVoiceHost gets a pointer to this member, so it has to live as long as the process-wide
  // Setup does.
  CodecListHost host;
  std::string recording;  // the one recording file of this process
  HWND window = nullptr;
  CQORDispatchEx* ctor = nullptr;
  SharedHandle<QORBASECONTAINER>* owner = nullptr;  // the window's property, held for the process
  Setup() {
    CoInitialize(nullptr);
    SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "QorsipFuzzContainer";
    RegisterClassExA(&wc);
    window = CreateWindowExA(0, "QorsipFuzzContainer", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    auto* record = new QORBASECONTAINER;
    // The record's id comes from this handle, so the handle is made first. The window property is
    // in place before the window is passed to New.
    owner = new SharedHandle<QORBASECONTAINER>(record);
    record->id = owner->GetRegistryId();
    record->window = window;
    SetPropA(window, "QORBASECONTAINER", owner);
    ctor = CQORDispatchEx::New(u"QORSIP", window, Lookup, QORSIP::Invoke, QORDISPEX_NAMES | QORDISPEX_RESULTS);
    SIPSetVoiceHost(&host);
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    recording = std::string(folder) + "qorsip_fuzz_" + std::to_string(GetCurrentProcessId()) + ".wav";
  }
  // Runs at normal process exit, since Setup is a static; a crash leaves the file behind.
  ~Setup() { DeleteFileA(recording.c_str()); }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  // Gives 0 once the input is used up, so decoding can go on in the middle of a step without a
  // check.
  uint8_t Byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
};

// Makes a QORSIP object, based on another one if base is given. The result is used after r is
// cleared and the caller releases it at the end, so it must carry its own reference. It can be
// null, which callers check.
CQORDispatchEx* Construct(CQORDispatchEx* ctor, CQORDispatchEx* base) {
  VARIANT arg, r;
  VariantInit(&arg);
  VariantInit(&r);
  DISPPARAMS p{nullptr, nullptr, 0, 0};
  if (base) {
    VariantSetDispatch(&arg, static_cast<IDispatchEx*>(base));
    p.rgvarg = &arg;
    p.cArgs = 1;
  }
  ctor->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &p, &r, nullptr, nullptr);
  VariantClear(&arg);
  CQORDispatchEx* o = QORVariantToDispatchEx(r);
  VariantClear(&r);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (!setup.ctor) return 0;
  Reader in{data, size};
  CQORDispatchEx* account = Construct(setup.ctor, nullptr);
  CQORDispatchEx* call = Construct(setup.ctor, account);
  // The call records to the process's file, to memory, or with a password.
  const uint8_t mode = in.Byte();
  SIPSetRecordUploadConfigured(mode & 4);
  if (call) {
    // The bits combine: mode 5 puts "#*" before the path, mode 0 leaves it bare, and bit 2 adds
    // the put of member 159 below.
    const std::string name = std::string(mode & 4 ? "#" : "") + (mode & 1 ? "*" : "") + setup.recording;
    const std::u16string wide(name.begin(), name.end());
    for (DISPID id : {142, 159}) {
      if (id == 159 && !(mode & 2)) continue;
      VARIANT v;
      VariantInit(&v);
      VariantSetBSTR(&v, id == 142 ? wide.c_str() : u"fuzz password");
      // By COM rules a property put passes its new value as an argument named DISPID_PROPERTYPUT.
      DISPID named = DISPID_PROPERTYPUT;
      DISPPARAMS p{&v, &named, 1, 1};
      call->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
      VariantClear(&v);
    }
  }
  SIPHandle callRecord = SIPTransactionFromDispatch(call);
  size_t count = 0;
  const QORSIPMember* members = QORSIPMembers(&count);
  for (int step = 0; step < 16 && in.n; ++step) {
    const uint8_t pick = in.Byte();
    if (pick == 0x7F && callRecord) {
      // A block of audio from the media taps, of any length and rate.
      uint8_t block[512];
      // At most 511 bytes, and no more than remain after the length word. With 10 bytes left and a
      // word of 600, 600 % 512 gives 88, which is cut to 8.
      const size_t len = std::min<size_t>(in.Word() % sizeof block, in.n);
      for (size_t i = 0; i < len; ++i) block[i] = in.Byte();
      SIPRecordWriteBlock(&callRecord->call.taps.recorder, block, static_cast<DWORD>(len),
                          static_cast<LONG>(in.Word()));
      continue;
    }
    // With the high bit set the id is any 16-bit number, known or not; otherwise it comes from the
    // member table. The exclusions below apply to both. Bit 0 separately picks the target, so 0x81
    // means a free id on the call.
    DISPID id = (pick & 0x80) ? static_cast<DISPID>(in.Word()) : members[in.Byte() % count].id;
    // Listener start and stop and re-registration run threads of their own.
    if (id == 10 || id == 11 || id == 39) continue;
    static const WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT,
                                  DISPATCH_METHOD | DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUTREF, 0x4000, 0};
    const WORD flags = kFlags[in.Byte() % (sizeof kFlags / sizeof kFlags[0])];
    const UINT nargs = in.Byte() % 4;
    std::vector<VARIANT> args(nargs);
    // By-reference arguments of one step share these two variables, so two of them in the same
    // call point at the same value.
    LONG refInt = 0;
    BSTR refText = nullptr;
    for (VARIANT& a : args) {
      VariantInit(&a);
      switch (in.Byte() % 7) {
        case 0: a.vt = VT_I4; a.lVal = static_cast<LONG>(in.Word() | (in.Word() << 16)); break;
        case 1: {
          const size_t len = in.Word() % 2048;
          std::u16string text;
          // Missing bytes become 'x', so even a short input can produce a text of up to 2047
          // characters.
          for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char16_t>(in.n ? in.Byte() : 'x'));
          VariantSetBSTR(&a, text.c_str());
          break;
        }
        case 2: VariantSetBool(&a, in.Byte() & 1); break;
        case 3: VariantSetNull(&a); break;
        case 4: VariantSetDispatch(&a, static_cast<IDispatchEx*>(in.Byte() & 1 ? account : call)); break;
        case 5: refInt = in.Word(); a.vt = VT_BYREF | VT_I4; a.plVal = &refInt; break;
        default:
          if (!refText) refText = SysAllocString(u"\"ref\"");
          a.vt = VT_BYREF | VT_BSTR;
          a.pbstrVal = &refText;
      }
    }
    DISPID named = DISPID_PROPERTYPUT;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    // Recording file names come from the harness only.
    if (id == 142 && put) {
      // By-reference arguments don't own their value, so they are not cleared; refText is freed
      // once, on its own. The step's bytes are already read, so the next step starts in the right
      // place.
      for (VARIANT& a : args)
        if (!(a.vt & VT_BYREF)) VariantClear(&a);
      if (refText) SysFreeString(refText);
      continue;
    }
    // A put with arguments names the first array entry as the new value. A put without arguments
    // goes out with none named, to try that case too.
    DISPPARAMS p{args.empty() ? nullptr : args.data(), put && nargs ? &named : nullptr, nargs, put && nargs ? 1u : 0u};
    VARIANT r;
    VariantInit(&r);
    CQORDispatchEx* target = (pick & 1) ? call : account;
    if (target) target->InvokeEx(id, 0, flags, &p, &r, nullptr, nullptr);
    VariantClear(&r);
    for (VARIANT& a : args)
      if (!(a.vt & VT_BYREF)) VariantClear(&a);
    if (refText) SysFreeString(refText);
  }
  // A recording still running ends with the call.
  if (callRecord) SIPRecordStop(&callRecord->call.taps.recorder, &callRecord->call.recordSettings);
  // Lets go of the harness's own hold on the transaction before the objects are ended, after its
  // last use in the stop above.
  callRecord.reset();
  // The call goes before the account it was based on. Member 4 is invoked while the reference is
  // still held, and Release comes last.
  for (CQORDispatchEx* o : {call, account}) {
    if (!o) continue;
    VARIANT r;
    VariantInit(&r);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    o->InvokeEx(4, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr);
    VariantClear(&r);
    o->Release();
  }
  // Requests the input sent end with it.
  for (const SIPHandle& t : SIPPushedTransactions()) SIPPopTransaction(t);
  return 0;
}
