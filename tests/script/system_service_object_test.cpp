// The system service class as page script uses it: names derived from the
// executable, the service calls over the service recorder (with the
// install retries on the virtual clock), the query, and one pipe exchange
// with a scripted service pipe.
#include "script/system_service_object.h"

#include "class_realm.h"

#include "core/log.h"
#include "core/sysprobe.h"
#include "core/variant.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/pipe.h>
#include <plat/registry.h>
#include <plat/sysrec.h>
#include <plat/testing/clock.h>
#include <plat/testing/sysrec.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace system_service_object_test {

// The decimal text of DISP_E_BADPARAMCOUNT (0x8002000E) read as a signed 32-bit number. It is kept
// as text because the script helper num() returns String(e.number).
constexpr char kBadParamCount[] = "-2147352562";

// Where Capture puts log lines. The sink is installed with a null context, so the running test's
// vector is reached through this global. It is null outside a test, and Capture then drops the
// line.
std::vector<std::string>* g_lines = nullptr;
void Capture(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

// A service's pipe that answers one request with a scripted reply (or
// closes without answering) and keeps the request it read.
class ServicePipe {
 public:
  // The pipe is created before the constructor returns, so a client can open it at once, even if
  // the thread has not run yet. A failed creation is stored as null instead of
  // INVALID_HANDLE_VALUE, which lets ok() and the destructor make one plain null check.
  ServicePipe(const std::string& name, std::string reply, bool answer) : reply_(std::move(reply)), answer_(answer) {
    const std::string path = "\\\\.\\pipe\\" + name;
    pipe_ = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 0x10000, 0x10000, 0, nullptr);
    if (pipe_ == INVALID_HANDLE_VALUE) pipe_ = nullptr;
    if (pipe_ != nullptr) thread_ = std::thread([this] { Serve(); });
  }
  // The join comes before the close because Serve still uses the handle. Serve waits for a client
  // first, so a test that creates a pipe must also make one request, or this join does not return.
  ~ServicePipe() {
    if (thread_.joinable()) thread_.join();
    if (pipe_ != nullptr) CloseHandle(pipe_);
  }
  bool ok() const { return pipe_ != nullptr; }
  // Joins the server; the request as text (UTF-16 narrowed; ASCII only).
  std::string Request() {
    // After the join the server thread can no longer write request_, so it is read without a lock.
    // A second call, or the destructor, finds the thread not joinable and skips the join.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    if (!ConnectNamedPipe(pipe_, nullptr)) return;
    char16_t buffer[512];
    DWORD got = 0;
    if (plat::pipe::Read(pipe_, buffer, sizeof buffer, &got)) {
      // The byte count is halved because the request arrives as two-byte units: "a, b" is 8 bytes
      // and gives 4 characters. The buffer holds at most 512 units.
      for (DWORD i = 0; i < got / 2; ++i) request_.push_back(static_cast<char>(buffer[i]));
    }
    if (answer_) {
      // Each reply character is widened to one UTF-16 unit without decoding, so scripted replies
      // must be ASCII. The length is passed in bytes: "5,32" is sent as 8.
      std::u16string wide(reply_.begin(), reply_.end());
      DWORD written = 0;
      plat::pipe::Write(pipe_, wide.data(), static_cast<DWORD>(wide.size() * 2), &written);
    }
    // With answer_ false this is reached without a write, so the client sees the pipe end after
    // its request with no reply to read.
    DisconnectNamedPipe(pipe_);
  }

  std::string reply_;
  bool answer_;
  HANDLE pipe_ = nullptr;
  std::thread thread_;
  std::string request_;
};

// Runs script against QORSystemService in a class realm while service calls go to the recorder.
// The recorder is a member, so it exists before SetUp loads the API table and until after TearDown
// frees it.
class SystemServiceTest : public script_test::ClassRealmFixture {
 protected:
  void SetUp() override {
    ClassRealmFixture::SetUp();
    // The order matters: the table loaded earlier is dropped, the recorder's exports are
    // registered, and only then is the table loaded again, so that the load can pick up the
    // recorder's functions.
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
    g_lines = &lines_;
    previous_ = SetLogSink(Capture, nullptr, &previousContext_);
    AddClass(u"QORSystemService", QORSystemService::LookupName, QORSystemService::Invoke);
    // The process id keeps the service and pipe names of test processes running at the same time
    // apart.
    name_ = "qorsvc" + std::to_string(GetCurrentProcessId());
    // The class derives the service name from this path, so the file name without ".exe" has to
    // equal name_. The pipes and preloaded services in the tests are created under that same name.
    SetGlobalText(u"exe", "C:\\Program Files\\Svc\\" + name_ + ".exe");
    // num(f) turns a thrown error into its number as text, or gives 'ok' when nothing is thrown.
    // The trailing '' makes the script's own value an empty text, which the assertion compares.
    ASSERT_EQ(Run("function num(f) { try { f(); return 'ok'; } catch (e) { return String(e.number); } } ''"), "");
  }
  void TearDown() override {
    // The realm goes down first, so the open handle count below is taken after script has ended.
    // The old sink is put back before g_lines is cleared, and the API table is freed last.
    ClassRealmFixture::TearDown();
    SetLogSink(previous_, previousContext_);
    g_lines = nullptr;
    EXPECT_EQ(recorders_.OpenServiceHandles(), 0u);
    FreeDynamicAPIs();
  }
  bool Logged(const std::string& part) const {
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int Calls(const std::string& call) const {
    int n = 0;
    for (const auto& c : recorders_.ServiceCalls())
      if (c.call == call) ++n;
    return n;
  }

  plat::testing::ScopedSystemRecorders recorders_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
  std::string name_;
};

// The name is what follows the last slash of either kind, less its last extension: "my.svc.bin"
// gives "my.svc". A blank becomes an underscore in the service name but stays in the display name.
// A path ending in a separator gives two empty names.
TEST(ServiceNames, FromTheExecutablesFileName) {
  struct Case {
    const char* path;
    const char* service;
    const char* display;
  } cases[] = {
      {"C:\\Apps\\svc host.exe", "svc_host", "svc host"},
      {"/opt/app/my.svc.bin", "my.svc", "my.svc"},
      {"plain", "plain", "plain"},
      {"C:\\folder\\", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string service, display;
    QORServiceNames(c.path, &service, &display);
    EXPECT_EQ(service, c.service) << c.path;
    EXPECT_EQ(display, c.display) << c.path;
  }
  std::string service, display;
  // A file name of 400 characters is cut, leaving a service name of 261.
  QORServiceNames(("C:\\" + std::string(400, 'a') + ".exe").c_str(), &service, &display);
  EXPECT_EQ(service.size(), 261u);
}

// A reply is a decimal code, optionally followed by a comma and data. Only the first comma
// separates, so "12,a,b" gives code 12 and data "a,b". No comma means no data, and an empty reply
// reads as code 0. The last case passes 9 units with a zero inside, and the data stops at that
// zero.
TEST(ServiceReply, CodeAndData) {
  struct Case {
    std::u16string units;
    LONG code;
    bool hasData;
    const char* data;
  } cases[] = {
      {u"0,ready", 0, true, "ready"}, {u"5,32", 5, true, "32"}, {u"7", 7, false, ""},
      {u"12,a,b", 12, true, "a,b"},   {u"", 0, false, ""},      {std::u16string(u"3,x\0junk", 9), 3, true, "x"},
  };
  for (const Case& c : cases) {
    const QORServiceReply r = QORParseServiceReply(c.units.data(), c.units.size());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.hasData, c.hasData);
    EXPECT_EQ(r.data, c.data);
  }
}

TEST_F(SystemServiceTest, ConstructionTakesExactlyTwoArguments) {
  EXPECT_EQ(Run("var s = new QORSystemService(exe, 0); [s.Success, typeof s.QueryInfo].join('|')"), "true|function");
  EXPECT_EQ(Run("num(function () { new QORSystemService(exe, 0, 1); })"), kBadParamCount);
  EXPECT_EQ(Run("num(function () { new QORSystemService(exe); })"), kBadParamCount);
  // The variable s is still the object made by the first Run, since all the scripts of one test
  // share the realm. Methods check their counts too: QueryInfo takes no argument, and one is too
  // few for Invoke.
  EXPECT_EQ(Run("num(function () { s.QueryInfo(1); })"), kBadParamCount);
  EXPECT_EQ(Run("num(function () { s.Invoke('a'); })"), kBadParamCount);
}

TEST_F(SystemServiceTest, APathWithoutAFileNameIsRefused) {
  EXPECT_EQ(Run("var s = new QORSystemService('C:\\\\Apps\\\\', 0); [s.Success, s.ErrorCode].join('|')"),
            "false|123");
  EXPECT_EQ(Run("typeof s.Uninstall"), "undefined");
}

TEST_F(SystemServiceTest, ABlankInTheNameBecomesAnUnderscore) {
  // Without this the recorder refuses to create services, which is what the install retry test
  // relies on.
  recorders_.AcceptServiceCreation(true);
  EXPECT_EQ(Run("var s = new QORSystemService('C:\\\\Apps\\\\svc host.exe', 0); var r = s.Install();"
                "[r.Success, r.ErrorCode].join('|')"),
            "true|0");
  // The recorder is asked for the underscore form of the name. Install leaves the service stopped,
  // so Start is a separate step.
  EXPECT_EQ(recorders_.ServiceState("svc_host"), SERVICE_STOPPED);
  EXPECT_EQ(Run("String(s.QueryInfo().State)"), "Stopped");
  EXPECT_EQ(Run("String(s.Start().Success)"), "true");
  EXPECT_EQ(recorders_.ServiceState("svc_host"), SERVICE_RUNNING);
  EXPECT_EQ(Run("String(s.Stop().Success)"), "true");
  EXPECT_EQ(Run("String(s.Uninstall().Success)"), "true");
  // State 0 means that the recorder no longer has the service after Uninstall.
  EXPECT_EQ(recorders_.ServiceState("svc_host"), 0u);
}

TEST_F(SystemServiceTest, QueryInfoReportsTheState) {
  // The service is put into the recorder already running, so QueryInfo is tested without Install
  // or Start.
  recorders_.PreloadService(name_, true);
  EXPECT_EQ(Run("var s = new QORSystemService(exe, 0); var q = s.QueryInfo(); [q.Success, q.State].join('|')"),
            "true|Running");
  // A service the manager does not know: no state.
  EXPECT_EQ(Run("var q = new QORSystemService('C:\\\\x\\\\gone.exe', 0).QueryInfo();"
                "[q.Success, q.SystemErrorCode, typeof q.State].join('|')"),
            "false|1060|undefined");
}

// Without a script realm: no script watchdog waits on the clock, so time
// moves only while the call waits.
class SystemServiceNativeTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
    g_lines = &lines_;
    previous_ = SetLogSink(Capture, nullptr, &previousContext_);
    name_ = "qorsvc" + std::to_string(GetCurrentProcessId());
  }
  void TearDown() override {
    SetLogSink(previous_, previousContext_);
    g_lines = nullptr;
    EXPECT_EQ(recorders_.OpenServiceHandles(), 0u);
    FreeDynamicAPIs();
    ComFixture::TearDown();
  }
  // A new service object for the path (one reference), made as `new` does.
  CQORDispatchEx* Make(const std::string& path) {
    CQORDispatchEx* cls =
        CQORDispatchEx::New(u"QORSystemService", nullptr, QORSystemService::LookupName, QORSystemService::Invoke, 0);
    if (cls == nullptr) return nullptr;
    // DISPPARAMS holds arguments from last to first, so the path, the first argument in script, is
    // args[1] and the trailing 0 is args[0].
    VARIANT args[2];
    args[1].vt = VT_BSTR;
    const std::u16string wide(path.begin(), path.end());
    args[1].bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    args[0].vt = VT_I4;
    args[0].lVal = 0;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT made;
    VariantInit(&made);
    QORSystemService::Invoke(cls, DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &params, &made, nullptr, nullptr);
    // Only the path owns memory, so args[0] needs no clearing. The class object was needed just
    // for the construct call and is released here too.
    VariantClear(&args[1]);
    cls->Release();
    // The reference in the result passes to the caller, who must release it. The cast goes through
    // IDispatchEx to get from the interface pointer back to the implementing class.
    return made.vt == VT_DISPATCH ? static_cast<CQORDispatchEx*>(static_cast<IDispatchEx*>(made.pdispVal)) : nullptr;
  }
  // Reads a property through IDispatch, as a client would, and converts it with VariantToInt. An
  // unknown name gives -12345, which keeps a missing property apart from one whose value reads as
  // 0.
  static LONG Property(IDispatch* object, const char16_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (object->GetIDsOfNames(IID_NULL, names, 1, 0, &id) != S_OK) return -12345;
    DISPPARAMS none{};
    VARIANT v;
    VariantInit(&v);
    object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
    const LONG value = VariantToInt(v);
    VariantClear(&v);
    return value;
  }
  bool Logged(const std::string& part) const {
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int Calls(const std::string& call) const {
    int n = 0;
    for (const auto& c : recorders_.ServiceCalls())
      if (c.call == call) ++n;
    return n;
  }

  plat::testing::ScopedSystemRecorders recorders_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
  std::string name_;
};

TEST_F(SystemServiceNativeTest, RefusedInstallRetriesTenSecondsThenTriesHard) {
  plat::testing::VirtualClock clock;
  HKEY key = nullptr;
  const std::string services = "SYSTEM\\CurrentControlSet\\Services\\";
  // The service's key gets a subkey, so removing it means removing a whole tree. Neighbour is a
  // sibling that shows the removal goes no further than this one service.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (services + name_ + "\\Parameters").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (services + "Neighbour").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            0);
  RegCloseKey(key);
  CQORDispatchEx* object = Make("C:\\Svc\\" + name_ + ".exe");
  ASSERT_NE(object, nullptr);

  // Threads already waiting on the clock are counted first, so the advancer can tell the wait made
  // by the install call from theirs.
  const unsigned idle = clock.Blocked();
  std::atomic<bool> done{false};
  // Install blocks this thread on virtual time, so another thread has to move it. Time advances by
  // 100 ms only while one more thread than the baseline is waiting, so the time the call spends
  // working adds nothing. The limited wait lets the loop notice done once the call has returned.
  std::thread advancer([&] {
    while (!done.load()) {
      if (clock.WaitForBlocked(idle + 1, 20)) clock.Advance(100);
    }
  });
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  const DWORD before = GetTickCount();
  EXPECT_EQ(QORSystemService::Invoke(object, DISPID_QORSYSTEMSERVICE_INSTALL, 0, DISPATCH_METHOD, &none, &result,
                                     nullptr, nullptr),
            S_OK);
  const DWORD elapsed = GetTickCount() - before;
  // The advancer uses the clock and locals of this test, so it is stopped and joined before
  // anything later can leave the function.
  done = true;
  advancer.join();
  object->Release();
  ASSERT_EQ(result.vt, VT_DISPATCH);
  EXPECT_EQ(Property(result.pdispVal, u"Success"), 0);
  // 5 is ERROR_ACCESS_DENIED, reported in the result object while the Invoke call itself returns
  // S_OK.
  EXPECT_EQ(Property(result.pdispVal, u"ErrorCode"), 5);
  VariantClear(&result);

  // Attempts a second apart while the time lasts, then the hard step and a
  // last attempt.
  EXPECT_EQ(elapsed, 10500u);
  EXPECT_EQ(Calls("CreateServiceA"), 12);
  EXPECT_TRUE(Logged("InstallService: Trying soft uninstall..."));
  // The text is matched letter for letter against the log line, spelling included.
  EXPECT_TRUE(Logged("InstallService: Soft uninstall suceeded..."));
  EXPECT_TRUE(Logged("InstallService: Trying hard uninstall..."));
  // The service's key went; its neighbour and the services key stayed.
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (services + name_).c_str(), 0, KEY_READ, &key), 0);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (services + "Neighbour").c_str(), 0, KEY_READ, &key), 0);
  RegCloseKey(key);
  // Removes the tree the test built, so its keys are not there for later tests.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM");
}

TEST_F(SystemServiceTest, InvokeReadsTheCodeAndTheData) {
  {
    // The pipe carries the service's name, which is how Invoke finds it. The block ends its life
    // before the next pipe of the same name is created, as each allows a single instance.
    ServicePipe pipe(name_, "0,ready", true);
    ASSERT_TRUE(pipe.ok());
    // Code 0 means success, and the text after the comma becomes Data. SystemErrorCode then reads
    // 4294967295, all 32 bits set, because no system error was reported.
    EXPECT_EQ(Run("var r = new QORSystemService(exe, 0).Invoke('hello', 'world');"
                  "[r.Success, r.ErrorCode, r.Data, r.SystemErrorCode].join('|')"),
              "true|0|ready|4294967295");
    EXPECT_EQ(pipe.Request(), "hello, world");
  }
  {
    ServicePipe pipe(name_, "5,32", true);
    ASSERT_TRUE(pipe.ok());
    // With a code other than 0 the data is taken as the system error: "5,32" gives ErrorCode 5 and
    // SystemErrorCode 32, and Data stays undefined. The call also shows that a third argument is
    // accepted.
    EXPECT_EQ(Run("var r = new QORSystemService(exe, 0).Invoke('a', 'b', 7);"
                  "[r.Success, r.ErrorCode, r.SystemErrorCode, typeof r.Data].join('|')"),
              "false|5|32|undefined");
  }
}

TEST_F(SystemServiceTest, InvokeWithoutAServerIsNotFound) {
  // No pipe of this name exists, so the failure comes back as ErrorCode 104 in the result object
  // and nothing is thrown.
  EXPECT_EQ(Run("var r = new QORSystemService(exe, 0).Invoke('a', 'b'); [r.Success, r.ErrorCode].join('|')"),
            "false|104");
}

TEST_F(SystemServiceTest, AServerClosingWithoutAReplyIsNotPrepared) {
  plat::testing::VirtualClock clock;
  // Here a sleep moves the virtual clock by itself, so no advancer thread is needed. The clock is
  // declared before the pipe and so outlives the pipe's thread.
  clock.set_sleep_advances(true);
  ServicePipe pipe(name_, "", false);
  ASSERT_TRUE(pipe.ok());
  const DWORD before = GetTickCount();
  EXPECT_EQ(Run("var r = new QORSystemService(exe, 0).Invoke('a', 'b'); [r.Success, r.ErrorCode].join('|')"),
            "false|309");
  // Fifty reads 100 ms apart.
  EXPECT_EQ(GetTickCount() - before, 4900u);
  // The request still reached the server whole, so the error concerns the reply and not the
  // sending.
  EXPECT_EQ(pipe.Request(), "a, b");
}

}  // namespace system_service_object_test
}  // namespace
