// System functions against outside programs: fields against python3's csv
// module, file digests against md5sum, a child `sleep` in the process list,
// and the shell-execute watcher of `sh -c 'exit 3'`.
#include "services/shell_watcher.h"
#include "services/system_functions.h"
#include "services/system_services.h"

#include "core/sysprobe.h"

#include <plat/codepage.h>
#include <plat/heap.h>
#include <plat/process.h>
#include <plat/sync.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace system_functions_peertest {

// Compares the system functions with outside programs fed the same input: python3 for delimited
// fields, md5sum for digests, and real child processes for the process list and the shell watcher.
// Wide and Narrow carry text between the UTF-8 of files and pipes and the UTF-16 the field reader
// takes. WriteFile puts the shared input on disk before a program is started on it. The watcher
// test hands a recorder to a background watcher, and the two meet in Seen through a lock and an
// event.
std::u16string Wide(const std::string& utf8) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}
std::string Narrow(const std::u16string& w) {
  // The first call gets no buffer and returns the size needed, and the second fills it. Empty text
  // gives 0 and skips the second call.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Records split the way a reader of these fields walks them: a delimiter
// goes on to the next field, a line end (CR LF counted once) to the next record.
std::vector<std::vector<std::string>> Split(const std::u16string& text, char16_t delimiter) {
  // Starts with one record, so empty text yields a single record with one empty field.
  std::vector<std::vector<std::string>> records(1);
  const char16_t* at = text.c_str();
  for (;;) {
    std::u16string field;
    const WCHAR* end = ReadDelimitedField(&field, at, delimiter);
    records.back().push_back(Narrow(field));
    if (end == nullptr) break;
    if (*end == delimiter) {
      // A delimiter always promises another field. After "a," the next read starts at the
      // terminator and adds an empty one.
      at = end + 1;
      continue;
    }
    at = end + 1;
    if (*end == u'\r' && *at == u'\n') ++at;
    // A line end that closes the text starts no further record, so "a\n" is one record and not
    // two.
    if (*at == 0) break;
    records.emplace_back();
  }
  return records;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = qorhs::testing::TestFile(name);
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before its path is passed on. Binary mode keeps the mixed line ends as they are.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(SystemFunctionsPeer, FieldsEqualPythonCsv) {
  QORHS_NEED_PROGRAMS("python3");
  // Covers delimiters and line feeds inside quotes, doubled quotes, empty fields, a quote within a
  // plain field, text after a closing quote, and a last record without a line end. For example,
  // the quoted phone field must read as +55 11 "9".
  const std::string text =
      "name,phone,note\r\n"
      "\"Silva, Ana\",\"+55 11 \"\"9\"\"\",plain\r\n"
      "Édson,,\"two\nlines\"\n"
      "\"\",x\"y,\"after\"tail\n"
      "last,\"\"\"\",z";
  const std::string path = WriteFile("fields.csv", text);
  // Fields are joined with 0x1f and records with 0x1e, because the input holds commas, quotes and
  // line feeds of its own. Opening with newline='' stops Python from translating line ends before
  // the csv module sees them.
  const std::string script =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline='',encoding='utf-8')))\n"
      "sys.stdout.write('\\x1e'.join('\\x1f'.join(r) for r in rows))\n";
  const std::string scriptPath = WriteFile("read.py", script);
  const std::string python = qorhs::testing::RunCommand("timeout 60 python3 " + scriptPath + " " + path);
  // Empty output means the script did not run properly, so there is nothing to compare with.
  ASSERT_FALSE(python.empty());
  std::string ours;
  const auto records = Split(Wide(text), u',');
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (r != 0) ours += '\x1e';
    for (std::size_t f = 0; f < records[r].size(); ++f) {
      if (f != 0) ours += '\x1f';
      ours += records[r][f];
    }
  }
  EXPECT_EQ(ours, python);
}

TEST(SystemFunctionsPeer, DigestEqualsMd5sum) {
  QORHS_NEED_PROGRAMS("md5sum");
  std::string bytes;
  // The largest product, 199999 * 7919, is about 1.58 billion and still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  for (const std::string& content : {std::string(), std::string("abc"), bytes}) {
    const std::string path = WriteFile("digest.bin", content);
    // md5sum prints the 32 hex digits before the file name, so the first 32 characters are the
    // digest.
    const std::string expected = qorhs::testing::RunCommand("md5sum " + path).substr(0, 32);
    char hex[33] = {};
    ASSERT_EQ(MD5OfFilePath(path.c_str(), hex), 1);
    EXPECT_EQ(std::string(hex), expected) << content.size();
  }
  char hex[33] = {};
  EXPECT_EQ(MD5OfFilePath(qorhs::testing::TestFile("missing.bin").c_str(), hex), 0);
}

TEST(SystemFunctionsPeer, ProcessListHoldsAChildSleep) {
  QORHS_NEED_PROGRAMS("sleep");
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a non-const command line, hence the writable array. The 30 seconds leave
  // time for both rounds.
  char command[] = "sleep 30";
  ASSERT_TRUE(CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  for (const bool psapi : {true, false}) {
    // The loaders receive a zeroed block from the process heap. At the end the list is released
    // first, then the modules, then the enumerator.
    auto* e =
        static_cast<ProcessEnumerator*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProcessEnumerator)));
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(psapi ? ProcessEnumLoadPSAPI(e) : ProcessEnumLoadToolhelp(e));
    ProcessList* list = EnumRunningProcesses(e);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(e->state, kProcessListOk);
    std::string name;
    ProcessEntry entry{};
    int status = 0;
    while (NextProcessEntry(list, &status, &entry))
      if (entry.pid == pi.dwProcessId) name = entry.name;
    // The walk returns false for more than one reason, so the status has to confirm that it
    // reached the end of the list.
    EXPECT_EQ(status, kProcessListEnd);
    // The full path with the PSAPI set, the file name with Toolhelp.
    if (psapi) {
      EXPECT_NE(name.find("sleep"), std::string::npos) << name;
      EXPECT_NE(name.find('\\'), std::string::npos) << name;
    } else {
      EXPECT_EQ(name, "sleep");
    }
    ProcessListFree(list);
    ProcessEnumFreeModules(e);
    ProcessEnumFree(e);
  }
  // Termination is asynchronous, so the wait makes sure the child is gone before its handles are
  // closed.
  TerminateProcess(pi.hProcess, 1);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

// Events as the page would receive them, in order.
struct Seen {
  // Taken by the watcher when it records and by the test when it reads the events.
  std::mutex lock;
  std::vector<ShellWatchEvent> events;
  // Manual reset, so the event stays signalled even if the watcher finishes before the test starts
  // to wait.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Seen() { CloseHandle(done); }
};

// The request owns this object, so its destruction tells the test that the watcher is through with
// it and that no more events will come. Seen is borrowed and must outlive it.
class RecordingEvents : public ShellWatchEvents {
 public:
  RecordingEvents(Seen* seen, LONG initializeAnswer) : seen_(seen), answer_(initializeAnswer) {}
  ~RecordingEvents() override { SetEvent(seen_->done); }
  bool Usable() override { return true; }
  LONG Fire(const ShellWatchEvent& event) override {
    std::lock_guard<std::mutex> g(seen_->lock);
    seen_->events.push_back(event);
    // The chosen answer goes to the initialize event, where it decides whether the watcher waits
    // for the process.
    return event.finalize ? 0 : answer_;
  }

 private:
  Seen* seen_;
  LONG answer_;
};

HANDLE StartShell(const char* script) {
  SHELLEXECUTEINFOA info{};
  info.cbSize = sizeof info;
  // Without this flag ShellExecuteExA would not hand back a process handle to watch.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = "open";
  info.lpFile = "/bin/sh";
  info.lpParameters = script;
  return ShellExecuteExA(&info) ? info.hProcess : nullptr;
}

TEST(SystemFunctionsPeer, WatcherReportsTheExitCode) {
  QORHS_NEED_PROGRAMS("sh");
  // An answer of 0 lets the watcher wait and report a second event, while kShellWatchSkipWait ends
  // it after the first.
  for (const LONG answer : {LONG{0}, kShellWatchSkipWait}) {
    Seen seen;
    ShellWatchRequest request;
    request.events = std::make_unique<RecordingEvents>(&seen, answer);
    request.process = StartShell("-c \"exit 3\"");
    ASSERT_NE(request.process, nullptr);
    request.verb = "open";
    request.file = "/bin/sh";
    request.parameters = "-c \"exit 3\"";
    // Longer than the field for it, so that the cut to 512 characters can be seen.
    request.directory = std::string(600, 'd');
    request.show = 1;
    request.options = 2;
    // The request is moved into the watcher and must not be used after this line.
    ASSERT_TRUE(StartShellExecuteWatcher(std::move(request)));
    ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_EQ(seen.events.size(), answer == 0 ? 2u : 1u);
    const ShellWatchEvent& first = seen.events[0];
    EXPECT_STREQ(first.name, "QOROnShellExecuteInitialize");
    EXPECT_EQ(first.file, "/bin/sh");
    EXPECT_EQ(first.directory.size(), 512u) << "texts are cut to their fields";
    if (answer != 0) continue;
    const ShellWatchEvent& last = seen.events[1];
    EXPECT_STREQ(last.name, "QOROnShellExecuteFinalize");
    EXPECT_EQ(last.status, 0u);
    EXPECT_EQ(last.parameters, "-c \"exit 3\"");
    EXPECT_EQ(last.show, 1u);
    EXPECT_EQ(last.options, 2u);
    ASSERT_TRUE(last.hasExitCode);
    EXPECT_EQ(last.exitCode, 3u);
  }
}

}  // namespace system_functions_peertest
}  // namespace
