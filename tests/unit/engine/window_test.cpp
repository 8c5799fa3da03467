// How the window's browser is started: by an administrator through the
// desktop user's token, falling back to a plain child when that fails or
// has been switched off; by anyone else as a plain child. The browser is a
// stand-in "chromium" on PATH that records its arguments; the desktop
// launch and the rights are stood in for where the test must drive them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "engine/window.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/rights.h"
#include "platform/shell.h"
#include "testutil/test_env.h"
#include "testutil/testutil.h"

using namespace nerio;
using testutil::TempDir;

namespace {

struct DesktopCall {
  std::string exe, argText;
};

struct Case {
  const char* name;
  bool admin;
  bool launchOff;       // desktopLaunchOff
  bool standInDesktop;  // a desktop launch that works; else the system's, which fails here
  bool desktopAsked;
  bool viaDesktop;      // the window was started through the token
};

// A failing case is named, not dumped as bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WindowStart : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    saved_ = {{"PATH", platform::env("PATH")}, {"LOCALAPPDATA", platform::env("LOCALAPPDATA")}};
    ASSERT_FALSE(platform::mkdirAll(tmp_.file("bin")));
    browser = platform::joinPath(tmp_.file("bin"), "chromium");
    testutil::writeAll(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + tmp_.file("browser.log") + ".tmp'\nmv '" +
                                    tmp_.file("browser.log") + ".tmp' '" + tmp_.file("browser.log") + "'\n");
    testutil::setModeBits(browser, 0755);
    platform::setEnv("PATH", tmp_.file("bin") + ":/usr/bin:/bin");
    // A profile folder with a space, so one argument needs quoting.
    platform::setEnv("LOCALAPPDATA", tmp_.file("Иван Петров"));
    const Case& c = GetParam();
    env.setAdmin([c] { return c.admin; });
    if (c.standInDesktop) {
      env.setAsDesktopUser([this](const std::string& exe, const std::string& argText) {
        desktop.push_back({exe, argText});
        return base::Error();
      });
    } else {
      env.setAsDesktopUser([this](const std::string& exe, const std::string& argText) {
        desktop.push_back({exe, argText});
        return platform::startAsDesktopUser(exe, argText);
      });
    }
    engine::desktopLaunchOff = c.launchOff;
  }
  void TearDown() override {
    if (auto p = engine::windowProcess()) p->waitFor(std::chrono::seconds(5));
    engine::desktopLaunchOff = false;
    for (const auto& [name, value] : saved_) platform::setEnv(name, value);
  }
  std::string browserLog() const { return tmp_.file("browser.log"); }

  testutil::TestEnv env;
  std::string browser;
  std::vector<DesktopCall> desktop;

 private:
  TempDir tmp_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_P(WindowStart, ThroughTheDesktopTokenOrAsAPlainChild) {
  const Case& c = GetParam();
  const std::string url = "http://127.0.0.1:10815/";
  engine::openWindowN(env, url, 2);
  std::vector<std::string> args = engine::windowArgs(url, engine::windowProfile(2));
  ASSERT_TRUE(base::contains(args[2], " ")) << "the profile argument must need quoting: " << args[2];

  if (c.desktopAsked) {
    ASSERT_EQ(desktop.size(), 1u);
    EXPECT_EQ(desktop[0].exe, browser);
    std::vector<std::string> quoted;
    for (const auto& a : args) quoted.push_back(platform::quoteWindowsArg(a));
    EXPECT_EQ(desktop[0].argText, base::join(quoted, " "));
  } else {
    EXPECT_TRUE(desktop.empty());
  }
  EXPECT_EQ(engine::windowViaDesktop.load(), c.viaDesktop);
  if (c.viaDesktop) {
    // Started in the user's session: this process holds nothing to end.
    EXPECT_EQ(engine::windowProcess(), nullptr);
    EXPECT_FALSE(testutil::exists(browserLog()));
    return;
  }
  auto child = engine::windowProcess();
  ASSERT_NE(child, nullptr) << "the browser runs as this process's child";
  EXPECT_TRUE(child->waitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(testutil::eventually([&] { return testutil::exists(browserLog()); }));
  EXPECT_EQ(base::split(base::trim(testutil::readAll(browserLog())), "\n"), args);
}

INSTANTIATE_TEST_SUITE_P(
    Window, WindowStart,
    ::testing::Values(
        Case{"AdministratorThroughTheDesktopToken", true, false, true, true, true},
        // The system's desktop launch fails here ("нет рабочего стола"):
        // the browser is started directly instead.
        Case{"AdministratorFallsBackWhenTheDesktopLaunchFails", true, false, false, true, false},
        // Once a window through the token never reached the engine.
        Case{"AdministratorWithTheDesktopLaunchOff", true, true, true, false, false},
        Case{"UserStartsTheBrowserDirectly", false, false, true, false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(WindowStart, TheDesktopLaunchHereSaysThereIsNoDesktop) {
  EXPECT_EQ(platform::startAsDesktopUser("/bin/true", "").str(), "нет рабочего стола");
}

}  // namespace
