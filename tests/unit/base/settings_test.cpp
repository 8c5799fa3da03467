/*
 * Checks how a JSON text is laid over the built-in settings: known keys replace their values, and
 * a text with a wrong value is refused as a whole. applySettingsJson works on a Settings object
 * the test owns, while loadSettingsOverride takes its text from the file named in NERIO_SETTINGS
 * and changes the process-wide settings. Both test true on an error and false on success.
 */
#include "base/settings.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testutil/testutil.h"

using namespace nerio;

TEST(Settings, OverridesByKeyAndIgnoresUnknownKeys) {
  base::Settings s = base::defaultSettings();
  ASSERT_FALSE(base::applySettingsJson(
      s, R"({"apiHosts":["a.test:1","b.test","c.test","d.test"],"dnsResolver":"127.0.0.1:5353",
             "probeURLs":["http://127.0.0.1:1/","http://127.0.0.1:2/"],"retiredHosts":{"203.0.113.9":"x"},
             "acctTimeScale":0.05,"somethingElse":42})"));
  EXPECT_EQ(s.apiHosts[0], "a.test:1");
  EXPECT_EQ(s.dnsResolver, "127.0.0.1:5353");
  EXPECT_EQ(s.probeURLs[1], "http://127.0.0.1:2/");
  EXPECT_EQ(s.retiredHosts.size(), 1u);
  EXPECT_DOUBLE_EQ(s.acctTimeScale, 0.05);
  EXPECT_DOUBLE_EQ(base::defaultSettings().acctTimeScale, 1) << "the product waits its full limits";
  EXPECT_EQ(s.siteHost, base::defaultSettings().siteHost) << "what the file leaves out stays";
}

TEST(Settings, ABadFileChangesNothing) {
  // Several entries put a good siteHost before the bad value. If keys were applied as they are
  // read, siteHost would already be "ok" when the error turns up, and the comparison below would
  // fail.
  const char* bad[] = {"", "not json", "[1,2]", R"({"apiHosts":"one"})", R"({"apiHosts":[1,2]})",
                       R"({"dnsResolver":5})", R"({"siteHost":"ok","coreURL":null})",
                       R"({"siteHost":"ok","acctTimeScale":0})", R"({"siteHost":"ok","acctTimeScale":-1})",
                       R"({"siteHost":"ok","acctTimeScale":2})", R"({"siteHost":"ok","acctTimeScale":"0.1"})"};
  for (const char* text : bad) {
    base::Settings s = base::defaultSettings();
    EXPECT_TRUE(base::applySettingsJson(s, text)) << text;
    EXPECT_EQ(s.siteHost, base::defaultSettings().siteHost) << text;
    EXPECT_EQ(s.apiHosts, base::defaultSettings().apiHosts) << text;
    EXPECT_DOUBLE_EQ(s.acctTimeScale, 1) << text;
  }
}

TEST(Settings, TheFileNamedByTheEnvironment) {
  testutil::TempDir dir;
  // The override lands in process-wide state, so a copy is kept here and put back at the end for
  // the tests that follow.
  base::Settings saved = base::settings();
  platform::setEnv("NERIO_SETTINGS", dir.file("missing.json"));
  EXPECT_TRUE(base::loadSettingsOverride());
  testutil::writeAll(dir.file("s.json"), R"({"botUrl":"https://t.me/test_bot"})");
  platform::setEnv("NERIO_SETTINGS", dir.file("s.json"));
  EXPECT_FALSE(base::loadSettingsOverride());
  EXPECT_EQ(base::settings().botUrl, "https://t.me/test_bot");
  platform::setEnv("NERIO_SETTINGS", "");
  EXPECT_FALSE(base::loadSettingsOverride()) << "no file named: the defaults, no error";
  base::setSettings(saved);
}

TEST(Settings, TheBuiltInServersAreOfTheServicesLinkForm) {
  const base::Settings s = base::defaultSettings();
  ASSERT_EQ(s.builtinLinks.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(s.builtinLinks[i].rfind("vless://__KEY__@", 0), 0u);
    // The order of the table counts: indexes 0 to 4 are xhttp links on port 443, and 5 to 9 are
    // raw links on port 2096.
    EXPECT_NE(s.builtinLinks[i].find(i < 5 ? ":443?encryption=none&type=xhttp&path=%2F" : ":2096?encryption=none&type=raw&flow=xtls-rprx-vision"),
              std::string::npos);
  }
  EXPECT_EQ(s.retiredHosts.size(), 7u);
  EXPECT_EQ(s.ruServiceDomains.size(), 10u);
  EXPECT_EQ(s.channelListURLs.size(), 4u);
  EXPECT_EQ(s.apiHosts.size(), 4u);
}
