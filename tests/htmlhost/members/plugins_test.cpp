// Native plug-ins built by these tests, loaded by page script: loading and
// refusing, calls by name with the call context first, script called back
// from the plug-in on its own thread and from another thread, unloading.
#include "htmlhost/members/plugins.h"

#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/handle_object.h"
#include "startup/macros.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/htmlhost/container_fixture.h"

namespace {

const char kPage[] =
    "<html><script>var log = [];\n"
    "function onInit(source, t) { log.push('init:' + t); }\n"
    "function onUninit(source, t) { log.push('uninit:' + t); }\n"
    "function onEcho(source, t) { log.push('echo:' + t); }\n"
    "function onCode(source, t) { log.push('code:' + t); }\n"
    "function hello(source, t) { log.push('hello:' + t); return 3; }\n"
    "function arr(x) { return x === undefined ? [] : new VBArray(x).toArray(); }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body></body></html>";
// The page functions take the calling container's object first (the
// container of the plug-in's window), then the text.

class PluginTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qplug"));
    CaptureLog();
    live_ = QORPluginLiveCount();
    w_ = OpenPage("plug", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    EXPECT_EQ(QORPluginLiveCount(), live_);
    ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }
  std::string Js(const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w_, Wide("run(\"" + quoted + "\")").c_str());
  }
  std::string Log() { return Js("log.join()"); }
  // Pumps until the page log has the text (or a bound passes).
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 20000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      Pump();
      std::this_thread::yield();
    }
    return false;
  }
  // A host path in the Windows form script uses ("C:\\..."), as a script literal.
  static std::string Quote(const std::string& path) {
    std::string out = "'C:";
    for (char c : WindowsForm(path)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out + "'";
  }
  static std::string WindowsForm(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }

  HWND w_ = nullptr;
  LONG live_ = 0;
};

TEST_F(PluginTest, LoadCallAndUnload) {
  ASSERT_EQ(Js("var r = arr(external.QORLoadPlugin(" + Quote(QORHS_PLUGIN_ACCEPT) +
               ", 0)); var p = r[1]; r.length + ',' + r[0]"),
            "2,0");
  // Initialisation ran on this thread: its script call ran before loading ended.
  EXPECT_EQ(Log(), "init:layout ok");
  EXPECT_EQ(QORPluginLiveCount(), live_ + 1);
  // The plug-in gets the call context first, then the arguments after the name.
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'Echo', 'a', 7)).join()"), "0,3");
  EXPECT_EQ(Log(), "init:layout ok,echo:context:a|7");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'Echo')).join()"), "0,1");
  // Failures answer [2].
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p)).join()"), "2");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin()).join()"), "2");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'Missing')).join()"), "2");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(5, 'Echo')).join()"), "2");
  // Script called back on this thread runs before the export returns.
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'CallScript', 'hello', 'same')).join() + ';' + "
               "log[log.length - 1]"),
            "0,0;hello:same");
  // Unloading calls the uninitialise entry (which posts its report).
  EXPECT_EQ(Js("external.QORUnloadPlugin(p, 0)"), "0");
  EXPECT_EQ(QORPluginLiveCount(), live_);
  EXPECT_TRUE(WaitForLog("uninit:bye"));
  EXPECT_EQ(Js("external.QORUnloadPlugin(p, 0)"), "2");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'Echo')).join()"), "2");
  EXPECT_EQ(Js("external.QORUnloadPlugin(p)"), "throw -2147352562");
}

TEST_F(PluginTest, ScriptCalledFromThePluginsOwnThread) {
  ASSERT_EQ(Js("var p = arr(external.QORLoadPlugin(" + Quote(QORHS_PLUGIN_ACCEPT) + ", 0))[1]; typeof p"),
            "object");
  // Waiting: the export returns once the function has run (code 0).
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'CallScriptFromThread', 'hello', 'waited', 0))[1]"),
            "1");
  EXPECT_TRUE(WaitForLog("hello:waited,code:0"));
  // Not waiting (flag 0x1): the call is posted.
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(p, 'CallScriptFromThread', 'hello', 'posted', 1))[1]"),
            "1");
  // The plug-in's thread posts its report after the call: both arrive in order
  // before the page (and with it the plug-in) goes.
  EXPECT_TRUE(WaitForLog("hello:posted,code:0"));
  // The page going away drops the last script handle: the tear-down finds
  // the plug-in unloaded.
}

TEST_F(PluginTest, RefusedInitialisationUnloadsWithoutUninitialise) {
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(QORHS_PLUGIN_REFUSE) + ", 0)).length"), "0");
  EXPECT_EQ(QORPluginLiveCount(), live_);
  EXPECT_EQ(Log(), "init:layout ok");
  Pump();
  EXPECT_EQ(Log(), "init:layout ok");  // no uninitialise report arrives
}

// A library without the initialise entry (the plug-in's own dependency) is
// refused and unloaded.
TEST_F(PluginTest, LibraryWithoutInitialiseIsRefused) {
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(QORHS_PLUGIN_DEPENDENCY) + ", 0)).length"), "0");
  EXPECT_EQ(QORPluginLiveCount(), live_);
}

TEST_F(PluginTest, PluginWithoutUninitialiseIsStillFreed) {
  ASSERT_EQ(Js("var p = arr(external.QORLoadPlugin(" + Quote(QORHS_PLUGIN_NOUNINIT) + ", 0))[1]; typeof p"),
            "object");
  EXPECT_EQ(QORPluginLiveCount(), live_ + 1);
  EXPECT_EQ(Js("external.QORUnloadPlugin(p, 0)"), "0");
  EXPECT_EQ(QORPluginLiveCount(), live_);
}

TEST_F(PluginTest, MissingOrOverlongPathsLoadNothing) {
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(dir_ + "/none.so") + ", 0)).length"), "0");
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(dir_) + ", 0)).length"), "0");
  // A path longer than the record holds is refused, never cut.
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(dir_ + "/" + std::string(300, 'x')) + ", 0)).length"), "0");
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote(dir_ + "/page.html") + ", 0)).length"), "0");
  EXPECT_EQ(QORPluginLiveCount(), live_);
}

TEST_F(PluginTest, NeedsBesideThePluginAreFoundThroughItsFolder) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir_) / "plugins";
  const fs::path alone = fs::path(dir_) / "alone";
  ASSERT_TRUE(fs::create_directories(folder));
  ASSERT_TRUE(fs::create_directories(alone));
  ASSERT_TRUE(fs::copy_file(QORHS_PLUGIN_WITHDEP, folder / "needy.so"));
  ASSERT_TRUE(fs::copy_file(QORHS_PLUGIN_DEPENDENCY, folder / fs::path(QORHS_PLUGIN_DEPENDENCY).filename()));
  ASSERT_TRUE(fs::copy_file(QORHS_PLUGIN_WITHDEP, alone / "needy.so"));
  // Without its library beside it the plug-in cannot load: nothing else finds it.
  EXPECT_EQ(Js("arr(external.QORLoadPlugin(" + Quote((alone / "needy.so").string()) + ", 0)).length"), "0");
  EXPECT_EQ(Log(), "");
  // The path is converted as the file members convert theirs (here a variable).
  SetMacroVariable("!%pluginfolder%", ("C:" + WindowsForm(folder.string())).c_str());
  ASSERT_EQ(Js("var d = arr(external.QORLoadPlugin('%pluginfolder%/needy.so', 0)); d.length + ',' + d[0]"), "2,0");
  EXPECT_EQ(Log(), "init:layout ok");
  EXPECT_EQ(Js("arr(external.QORCallFunctionFromPlugin(d[1], 'Dependency')).join()"), "0,4321");
  EXPECT_EQ(Js("external.QORUnloadPlugin(d[1], 0)"), "0");
  EXPECT_TRUE(WaitForLog("uninit:bye"));
  SetMacroVariable("-%pluginfolder%", "");
}

TEST_F(PluginTest, ExportWithAWindowThatIsNoContainerGives104) {
  HWND plain = CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(QORPlugInInvokeSZInterface(plain, "hello", "x", 0), QORAPC_NOTFOUND);
  EXPECT_NE(LinesWith("[INVALID TARGET IBC]"), "");
  DestroyWindow(plain);
  // The page's own window: runs at once on this thread.
  EXPECT_EQ(QORPlugInInvokeSZInterface(w_, "hello", nullptr, 0), 0);
  EXPECT_EQ(Log(), "hello:");
}

}  // namespace
