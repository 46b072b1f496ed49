// The application's wiring fills every entry of start-up's host table and
// puts the HTML host's preparer behind the loader pre-processor.
#include "app/voicehost.h"
#include "app/wiring.h"

#include "htmlhost/browser/downloads.h"
#include "htmlhost/members/contacts_query.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/system_sharing.h"
#include "startup/host.h"
#include "startup/preproc.h"

#include <plat/heap.h>

#include "script/server_objects.h"
#include "sip/sip_transaction.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
namespace wiring_test {

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override { QORAppInstallServices(); }
  void TearDown() override { QORAppRemoveServices(); }
};

TEST_F(WiringTest, EveryHostEntryIsInstalled) {
  const QORHostServices& s = QORHost();
  const void* entries[] = {
      reinterpret_cast<const void*>(s.initBrowserHost), reinterpret_cast<const void*>(s.shutdownBrowserHost),
      reinterpret_cast<const void*>(s.createContainer), reinterpret_cast<const void*>(s.mainContainerExists),
      reinterpret_cast<const void*>(s.mainWindowProc), reinterpret_cast<const void*>(s.ctrlWindowProc),
      reinterpret_cast<const void*>(s.containerWindowProc), reinterpret_cast<const void*>(s.menuWindowProc),
      reinterpret_cast<const void*>(s.messageBoxWindowProc), reinterpret_cast<const void*>(s.createVoiceEngineHost),
      reinterpret_cast<const void*>(s.registerWindowClasses), reinterpret_cast<const void*>(s.applicationSettingsRead),
  };
  static_assert(sizeof(QORHostServices) == sizeof entries, "a host entry is not checked here");
  for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// Once the settings are read, the application's name and version reach the
// SIP user agent and the HTTP servers, and its probe name the internet check.
TEST_F(WiringTest, ApplicationSettingsReachSipAndServers) {
  QORApplicationSettings* app = ApplicationSettings();
  const QORApplicationSettings saved = *app;
  const QORServerClassSettings servers = QORGetServerClassSettings();
  std::strcpy(app->name, "Probe");
  std::strcpy(app->version, "2.0.1");
  std::strcpy(app->dnsProbeName, "probe.test");
  QORHost().applicationSettingsRead();
  EXPECT_EQ(SIPUserAgentText(), "Probe 2.0.1");
  EXPECT_EQ(QORGetServerClassSettings().http.serverName, "Probe 2.0.1");
  EXPECT_EQ(QORGetServerClassSettings().http.notFoundName, "Probe");
  EXPECT_EQ(QORGetServerClassSettings().dnsProbeDomain, "probe.test");
  *app = saved;
  SIPSetApplicationIdentity("", "");
  EXPECT_EQ(SIPUserAgentText(), "QORHS 3.7");
  QORSetServerClassSettings(servers);
}

TEST_F(WiringTest, InstanceSenderIsInstalled) {
  // Installed, it answers for the process's channel: none here, a general failure.
  const QORInstanceSendProc send = QORSetInstanceChannel(nullptr);
  ASSERT_NE(send, nullptr);
  EXPECT_EQ(send("nobody", "Message", "x", 0), 3);
  QORSetInstanceChannel(send);
}

TEST_F(WiringTest, ContainerObjectServicesAreDownloadsAndContactQueries) {
  const QORIBCServices installed = QORIBCSetServices(QORIBCServices());
  EXPECT_EQ(installed.downloadFileAsync, &DownloadFileAsyncService);
  EXPECT_EQ(installed.queryLDAPContacts, &QueryLDAPContactsService);
  EXPECT_EQ(installed.openAudioHost, &OpenContainerAudioHost);
  EXPECT_EQ(installed.sharedAudioHost, &SharedContainerAudioHost);
  // An empty address starts nothing.
  EXPECT_FALSE(DownloadFileAsyncService(SharedHandle<QORBASECONTAINER>(), ""));
  QORIBCSetServices(installed);
}

TEST_F(WiringTest, PreprocessedTextGetsMarkerAndByteOrderMark) {
  const std::string source = "var size = \"%qorsystemfontsize%\";";
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, source.size() + 1));
  std::memcpy(text, source.data(), source.size());
  DWORD length = static_cast<DWORD>(source.size());
  ASSERT_EQ(ExpandLoaderDirectives("C:\\app\\size.js", &text, &length, kPreprocGivenText), 1);
  const std::string out(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  EXPECT_EQ(out.rfind("\xEF\xBB\xBF", 0), 0u) << out;
  const std::string marker =
      "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>01</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n";
  ASSERT_GE(out.size(), marker.size());
  EXPECT_EQ(out.substr(out.size() - marker.size()), marker);
}

}  // namespace wiring_test
}  // namespace
