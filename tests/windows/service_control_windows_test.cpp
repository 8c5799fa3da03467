// The service side (the control dispatcher, the control handler and the
// status reports) under Wine's own service manager. This program is its
// own service: started as one ("--as-service NAME FOLDER"), it runs the
// dispatcher with an engine that notes in FOLDER what happened to it and
// ends its run only when the test lets it, as the service's engine ends
// only once it has disconnected. The test drives it through the service
// manager's own calls and reads what the service reports.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/windows/wide.h"
#include "testutil/testutil.h"

using namespace nerio;
using namespace std::chrono_literals;
using testutil::TempDir;

namespace {

const char* kRole = "--as-service";
const wchar_t* kName = L"NerioDispatcherTest";

// One line per event in FOLDER/log, appended as it happens.
void note(const std::string& dir, const std::string& line) {
  std::string log = platform::joinPath(dir, "log");
  // A line that is not written fails the test that expects it.
  (void)platform::writeFile(log, platform::readFile(log).val + line + "\n");
}

// The service's engine. With "until-gate" in its folder it ends by itself
// once the gate is there; otherwise it waits for the stop signal, then
// for the gate, which stands for a disconnect that takes its time.
int runAsTestService(const std::string& name, const std::string& dir) {
  auto gate = [&dir] {
    while (!platform::fileExists(platform::joinPath(dir, "gate"))) std::this_thread::sleep_for(20ms);
  };
  base::Error err = platform::runServiceDispatcher(name, [&](base::Signal& stop) {
    note(dir, "engine started");
    if (platform::fileExists(platform::joinPath(dir, "until-gate"))) {
      gate();
      note(dir, "engine ended by itself");
      return;
    }
    stop.wait();
    note(dir, "stop seen");
    gate();
    note(dir, "engine disconnected and returned");
  });
  if (err) note(dir, "no service: " + err.str());
  return 0;
}

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

class WindowsServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << platform::win::lastError("OpenSCManager").str();
    removeService();
  }
  void TearDown() override {
    testutil::writeAll(dir_.file("gate"), "");
    removeService();
    if (manager_) CloseServiceHandle(manager_);
  }

  // Registers and starts this program as the service; true once the
  // service manager reports it running.
  ::testing::AssertionResult start() {
    std::string self = platform::selfExePath();
    std::wstring bin = platform::win::widen(platform::quoteWindowsArg(self) + " " + kRole + " " +
                                            platform::win::narrow(kName) + " " + platform::quoteWindowsArg(dir_.path()));
    service_ = CreateServiceW(manager_, kName, kName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    if (!service_) return ::testing::AssertionFailure() << platform::win::lastError("CreateService").str();
    if (!StartServiceW(service_, 0, nullptr))
      return ::testing::AssertionFailure() << platform::win::lastError("StartService").str();
    if (!testutil::eventually([&] { return status().dwCurrentState == SERVICE_RUNNING; }, 20s))
      return ::testing::AssertionFailure() << "never running; state " << status().dwCurrentState << "\n" << log();
    return ::testing::AssertionSuccess();
  }
  SERVICE_STATUS status() {
    SERVICE_STATUS s{};
    if (!QueryServiceStatus(service_, &s)) s.dwCurrentState = 0;
    return s;
  }
  std::string log() { return testutil::readAll(dir_.file("log")); }
  void removeService() {
    ServiceHandle old(OpenServiceW(manager_, kName, SERVICE_ALL_ACCESS));
    if (old.get()) {
      SERVICE_STATUS s{};
      ControlService(old.get(), SERVICE_CONTROL_STOP, &s);
      testutil::eventually([&] { return QueryServiceStatus(old.get(), &s) && s.dwCurrentState == SERVICE_STOPPED; }, 10s);
      DeleteService(old.get());
    }
    if (service_) {
      CloseServiceHandle(service_);
      service_ = nullptr;
    }
  }

  TempDir dir_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace

// A stop control: stop pending at once, with a wait hint of 10 s and no
// control accepted; a second stop meanwhile is refused by the service
// manager and reaches nobody; stopped is reported only once the engine has
// returned, however long its disconnect takes, and with exit codes 0.
TEST_F(WindowsServiceControl, StoppedOnlyOnceTheEngineHasReturned) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(log(), "engine started\n"); }, 10s)) << log();
  SERVICE_STATUS running = status();
  EXPECT_EQ(running.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  EXPECT_EQ(running.dwWaitHint, 0u);

  SERVICE_STATUS answer{};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &answer))
      << platform::win::lastError("ControlService").str();
  EXPECT_EQ(answer.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(answer.dwWaitHint, 10000u);
  EXPECT_EQ(answer.dwControlsAccepted, 0u);
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(log(), "stop seen\n"); }, 10s)) << log();

  SERVICE_STATUS second{};
  SetLastError(0);
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &second)) << "a second stop was taken";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));

  // The engine is still disconnecting: for as long as it does, the service
  // is stopping, never stopped.
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING)) << log();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(log(), "engine started\nstop seen\n");

  testutil::writeAll(dir_.file("gate"), "");
  ASSERT_TRUE(testutil::eventually([&] { return status().dwCurrentState == SERVICE_STOPPED; }, 10s)) << log();
  EXPECT_EQ(log(), "engine started\nstop seen\nengine disconnected and returned\n");
  SERVICE_STATUS stopped = status();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
  SetLastError(0);
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_STOP, &second));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
}

// An engine that returns by itself: the service goes from running straight
// to stopped, with exit codes 0.
TEST_F(WindowsServiceControl, AnEngineThatEndsByItselfStopsTheService) {
  testutil::writeAll(dir_.file("until-gate"), "");
  ASSERT_TRUE(start());
  ASSERT_TRUE(testutil::eventually([&] { return base::contains(log(), "engine started\n"); }, 10s)) << log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING)) << "runs for as long as its engine";
  testutil::writeAll(dir_.file("gate"), "");
  ASSERT_TRUE(testutil::eventually([&] { return status().dwCurrentState == SERVICE_STOPPED; }, 10s)) << log();
  EXPECT_EQ(log(), "engine started\nengine ended by itself\n");
  SERVICE_STATUS stopped = status();
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
}

int main(int argc, char** argv) {
  std::vector<std::string> args = platform::programArgs(argc, argv);
  if (args.size() == 3 && args[0] == kRole) return runAsTestService(args[1], args[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
