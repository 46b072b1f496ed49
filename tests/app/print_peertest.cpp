// Printing through the real container (the probe application): a page's
// QORIBC.Print reaches a CUPS scheduler of the test's own, whose default
// queue writes the job to a file, and pdftotext finds the page's text in it;
// with no scheduler listening the member answers false, the failure is
// logged once and nothing hangs. Print preview and page setup are refused.
// Page script's window.print() takes the same road when the page's print
// handler leaves printing to the browser, and the page goes on after it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "app/app_run.h"
#include "testing/needs.h"
#include "testing/place_program.h"

namespace {

using namespace appcalls;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs of blanks as one space.
std::string Squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

// A CUPS scheduler of the test's own: its configuration, spool, cache, state
// and logs in a private folder, listening on a loopback port; one raw queue,
// the default destination, whose backend (a script of the folder's own)
// writes each job to out/job.pdf. Stopped by its own process id.
class PrivateCups {
 public:
  PrivateCups() {
    char tmpl[] = "/tmp/qorhs-cups-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    port_ = FreePortBlock(1);
    namespace fs = std::filesystem;
    for (const char* d : {"spool/tmp", "cache", "state", "log", "out", "bin/backend"}) fs::create_directories(dir_ + "/" + d);
    // The backend runs as the scheduler's user when it is not root.
    chmod((dir_ + "/out").c_str(), 01777);
    for (const char* d : {"daemon", "filter", "notifier"})
      fs::create_directory_symlink(std::string("/usr/lib/cups/") + d, dir_ + "/bin/" + d);
    WriteFile(dir_ + "/bin/backend/qorfile",
              "#!/bin/sh\n"
              "# The job's bytes to the file the device URI names.\n"
              "if [ $# -eq 0 ]; then echo 'direct qorfile \"Unknown\" \"File\"'; exit 0; fi\n"
              "out=\"${DEVICE_URI#qorfile:}\"\n"
              "if [ -n \"$6\" ]; then cat \"$6\" > \"$out.part\" || exit 1; else cat > \"$out.part\" || exit 1; fi\n"
              "mv \"$out.part\" \"$out\"\n");
    chmod((dir_ + "/bin/backend/qorfile").c_str(), 0700);
    WriteFile(dir_ + "/cups-files.conf", "ServerRoot " + dir_ + "\nServerBin " + dir_ + "/bin\nRequestRoot " + dir_ +
                                             "/spool\nTempDir " + dir_ + "/spool/tmp\nCacheDir " + dir_ +
                                             "/cache\nStateDir " + dir_ + "/state\nAccessLog " + dir_ +
                                             "/log/access_log\nErrorLog " + dir_ + "/log/error_log\nPageLog " + dir_ +
                                             "/log/page_log\nSystemGroup root\n");
    WriteFile(dir_ + "/cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                        "\nLogLevel info\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                        "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                        "<Policy default>\n  <Limit All>\n    Order allow,deny\n    Allow all\n"
                                        "  </Limit>\n</Policy>\n");
    cupsd_ = std::make_unique<Process>("/usr/sbin/cupsd -f -c " + dir_ + "/cupsd.conf -s " + dir_ + "/cups-files.conf",
                                       dir_, dir_ + "/cupsd.out");
    ready_ = WaitFor([&] { return !PortFree(port_, SOCK_STREAM) || !cupsd_->Running(); }, 20000) && cupsd_->Running();
    if (!ready_) return;
    const std::string admin = "timeout 30 lpadmin -h " + server() + " ";
    ready_ = std::system((admin + "-p QorhsTest -E -v qorfile:" + output() + " >/dev/null 2>&1").c_str()) == 0 &&
             std::system((admin + "-d QorhsTest >/dev/null 2>&1").c_str()) == 0;
  }
  ~PrivateCups() {
    if (cupsd_) cupsd_->Stop();
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "scheduler folder kept: %s\n", dir_.c_str());
    else if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string output() const { return dir_ + "/out/job.pdf"; }
  std::string Log() const { return ReadFile(dir_ + "/log/error_log") + ReadFile(dir_ + "/cupsd.out"); }

 private:
  std::string dir_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<Process> cupsd_;
};

// One run of the probe application with the given steps and scheduler.
class PrintRun {
 public:
  PrintRun() {
    char tmpl[] = "/tmp/qorhs-print-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/app");
    for (const char* f : {"probe", "probe.def", "probe.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  }
  ~PrintRun() {
    if (::testing::Test::HasFailure())
      std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
    else if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  // The exit code; -1 when the run did not end within ms.
  int Run(const std::string& steps, const std::string& cupsServer, int ms) {
    WriteFile(dir_ + "/app/steps.js", steps);
    Process app("./probe", dir_ + "/app", dir_ + "/app.out",
                {{"XDG_RUNTIME_DIR", dir_}, {"QORHS_DISPLAY", "headless"}, {"CUPS_SERVER", cupsServer}});
    const int code = app.Wait(ms);
    output_ = app.Output();
    return code;
  }
  std::string Notes() const { return ReadNotes(dir_ + "/app/probe.out"); }
  std::string Log() const { return ReadFile(dir_ + "/app/probe.log"); }
  std::string Output() const { return output_; }

 private:
  std::string dir_;
  std::string output_;
};

const char kPrintSteps[] =
    "document.body.innerHTML = '<h1>Printed page</h1><p style=\"color:#004080\">QORHS print check 4711</p>"
    "<p>Pre\\u00e7o caf\\u00e9 \\u20ac 12</p>';\n"
    "var c = new VBArray(external.QORGetContainer()).toArray()[1];\n"
    "note('print ' + c.Print());\n"
    "try { note('preview ' + c.ShowPrintPreview()); } catch (e) { note('preview throw ' + e.number); }\n"
    "try { note('setup ' + c.ShowPageSetup()); } catch (e) { note('setup throw ' + e.number); }\n"
    "finish(42);\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PrintApp, PrintPutsThePageTextOnTheDefaultPrinter) {
  QORHS_NEED_PROGRAMS("/usr/sbin/cupsd", "lpadmin", "pdftotext");
  PrivateCups cups;
  ASSERT_TRUE(cups.ready()) << cups.Log();
  PrintRun run;
  ASSERT_EQ(run.Run(kPrintSteps, cups.server(), 60000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "print true\n")) << run.Notes() << run.Log();
  // The engine shows neither: both answer false, without an exception.
  EXPECT_TRUE(Has(run.Notes(), "preview false\n")) << run.Notes();
  EXPECT_TRUE(Has(run.Notes(), "setup false\n")) << run.Notes();
  EXPECT_EQ(Count(run.Log(), "*** Print:"), 0u) << run.Log();
  // The scheduler hands the job to the queue's backend.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(cups.output()); }, 30000)) << cups.Log();
  const std::string pdf = ReadFile(cups.output());
  ASSERT_EQ(pdf.compare(0, 5, "%PDF-"), 0);
  const std::string text = cups.output() + ".txt";
  ASSERT_EQ(std::system(("timeout 60 pdftotext " + cups.output() + " " + text).c_str()), 0);
  const std::string found = Squeezed(ReadFile(text));
  EXPECT_TRUE(Has(found, "Printed page")) << found;
  EXPECT_TRUE(Has(found, "QORHS print check 4711")) << found;
  // Two- and three-byte characters reach the page's text as UTF-8.
  EXPECT_TRUE(Has(found, "Pre\xC3\xA7o caf\xC3\xA9 \xE2\x82\xAC 12")) << found;
}

TEST(PrintApp, WithoutASchedulerPrintAnswersFalseAndLogsOnce) {
  // A loopback port where nothing listens.
  const int port = FreePortBlock(1);
  PrintRun run;
  ASSERT_EQ(run.Run(kPrintSteps, "127.0.0.1:" + std::to_string(port), 60000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "print false\n")) << run.Notes();
  EXPECT_EQ(Count(run.Log(), "*** Print:"), 1u) << run.Log();
}

// Page script's window.print(): the container asks the page's
// "QOROnPrint" first; its answer false leaves printing to the browser.
const char kWindowPrintSteps[] =
    "document.body.innerHTML = '<h1>Window print</h1><p>QORHS window print 5813</p>';\n"
    "function QOROnPrint() { note('asked'); return false; }\n"
    "var answer = window.print();\n"
    "note('after print ' + typeof answer);\n"
    "finish(42);\n";

TEST(PrintApp, WindowPrintInPageScriptPrintsThePage) {
  QORHS_NEED_PROGRAMS("/usr/sbin/cupsd", "lpadmin", "pdftotext");
  PrivateCups cups;
  ASSERT_TRUE(cups.ready()) << cups.Log();
  PrintRun run;
  ASSERT_EQ(run.Run(kWindowPrintSteps, cups.server(), 60000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "asked\nafter print undefined\n")) << run.Notes();
  EXPECT_EQ(Count(run.Log(), "*** Print:"), 0u) << run.Log();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(cups.output()); }, 30000)) << cups.Log();
  const std::string text = cups.output() + ".txt";
  ASSERT_EQ(std::system(("timeout 60 pdftotext " + cups.output() + " " + text).c_str()), 0);
  const std::string found = Squeezed(ReadFile(text));
  EXPECT_TRUE(Has(found, "Window print")) << found;
  EXPECT_TRUE(Has(found, "QORHS window print 5813")) << found;
}

TEST(PrintApp, WindowPrintWithoutASchedulerLogsAndThePageGoesOn) {
  const int port = FreePortBlock(1);
  PrintRun run;
  ASSERT_EQ(run.Run(kWindowPrintSteps, "127.0.0.1:" + std::to_string(port), 60000), 42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "asked\nafter print undefined\n")) << run.Notes();
  EXPECT_EQ(Count(run.Log(), "*** Print: the document was not printed"), 1u) << run.Log();
}

}  // namespace
