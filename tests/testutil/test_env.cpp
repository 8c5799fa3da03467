/*
 * Answers the engine's questions about its computer from what a test has set, and otherwise from
 * the real environment underneath. Setters store a value or a callback under one mutex; a question
 * copies it under that mutex, lets go, and then calls the copy or falls back to EnvWrapper. The
 * system proxy has no such fallback: it is written and read only in the record here.
 */
#include "testutil/test_env.h"

namespace testutil {

using nerio::base::Error;
using nerio::platform::Interface;

// A given clock is kept by reference, so it must outlive this object.
TestEnv::TestEnv(nerio::base::Clock* clock, int portOffset)
    : EnvWrapper(nerio::engine::realEnv()),
      clock_(clock ? *clock : nerio::base::realClock()),
      portOffset_(portOffset) {}

void TestEnv::setInterfaces(std::function<std::vector<Interface>()> source) {
  std::lock_guard<std::mutex> l(mu_);
  interfaces_ = std::move(source);
}

void TestEnv::setNetwork(int a, int b, int c) {
  Interface itf;
  itf.name = "eth0";
  itf.up = true;
  itf.v4.push_back({{static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), 10}, {255, 255, 255, 0}});
  setInterfaces([itf] { return std::vector<Interface>{itf}; });
}

void TestEnv::setAdmin(std::function<bool()> admin) {
  std::lock_guard<std::mutex> l(mu_);
  admin_ = std::move(admin);
}

void TestEnv::setTunDriver(std::function<bool(const std::string&)> present) {
  std::lock_guard<std::mutex> l(mu_);
  tunDriver_ = std::move(present);
}

void TestEnv::setAdapterForbidden(std::optional<bool> forbidden) {
  std::lock_guard<std::mutex> l(mu_);
  adapterForbidden_ = forbidden;
}

void TestEnv::setRunAs(std::function<int(const std::string&, const std::string&, int)> runAs) {
  std::lock_guard<std::mutex> l(mu_);
  runAs_ = std::move(runAs);
}

void TestEnv::setAsDesktopUser(std::function<Error(const std::string&, const std::string&)> launch) {
  std::lock_guard<std::mutex> l(mu_);
  asDesktopUser_ = std::move(launch);
}

TestEnv::SystemProxy TestEnv::systemProxy() {
  std::lock_guard<std::mutex> l(mu_);
  return proxy_;
}

// Replaces both fields, so an `enabled` left empty reads as never written.
void TestEnv::presetSystemProxy(SystemProxy proxy) {
  std::lock_guard<std::mutex> l(mu_);
  proxy_ = std::move(proxy);
}

// As the "reg" writes of the system proxy do: setting it names the address
// and switches it on; clearing switches it off and leaves the address.
void TestEnv::setSystemProxy(const std::string& address) {
  std::lock_guard<std::mutex> l(mu_);
  proxy_ = {address, true};
}

void TestEnv::clearSystemProxy() {
  std::lock_guard<std::mutex> l(mu_);
  proxy_.enabled = false;
}

// Still gives the address after clearSystemProxy, which changes the switch alone; systemProxy()
// tells both.
std::string TestEnv::currentProxy() {
  std::lock_guard<std::mutex> l(mu_);
  return proxy_.server;
}

std::vector<Interface> TestEnv::interfaces() {
  // The callback runs on a copy, outside the lock: one that called a setter of this object would
  // otherwise deadlock on the mutex. A setter called meanwhile takes effect from the next question
  // on.
  std::function<std::vector<Interface>()> source;
  {
    std::lock_guard<std::mutex> l(mu_);
    source = interfaces_;
  }
  return source ? source() : EnvWrapper::interfaces();
}

bool TestEnv::isAdmin() {
  std::function<bool()> admin;
  {
    std::lock_guard<std::mutex> l(mu_);
    admin = admin_;
  }
  return admin ? admin() : EnvWrapper::isAdmin();
}

bool TestEnv::tunDriverPresent(const std::string& coreDir) {
  std::function<bool(const std::string&)> present;
  {
    std::lock_guard<std::mutex> l(mu_);
    present = tunDriver_;
  }
  return present ? present(coreDir) : EnvWrapper::tunDriverPresent(coreDir);
}

bool TestEnv::adapterForbidden() {
  std::optional<bool> forbidden;
  {
    std::lock_guard<std::mutex> l(mu_);
    forbidden = adapterForbidden_;
  }
  // Tests whether there is a value, not what it is: a stored false is an answer and does not ask
  // the system.
  return forbidden ? *forbidden : EnvWrapper::adapterForbidden();
}

int TestEnv::shellRunAs(const std::string& exe, const std::string& params, int showCommand) {
  std::function<int(const std::string&, const std::string&, int)> runAs;
  {
    std::lock_guard<std::mutex> l(mu_);
    runAs = runAs_;
  }
  return runAs ? runAs(exe, params, showCommand) : EnvWrapper::shellRunAs(exe, params, showCommand);
}

Error TestEnv::startAsDesktopUser(const std::string& exe, const std::string& argText) {
  std::function<Error(const std::string&, const std::string&)> launch;
  {
    std::lock_guard<std::mutex> l(mu_);
    launch = asDesktopUser_;
  }
  return launch ? launch(exe, argText) : EnvWrapper::startAsDesktopUser(exe, argText);
}

}  // namespace testutil
