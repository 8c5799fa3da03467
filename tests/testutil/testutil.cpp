#include "testutil/testutil.h"

#include <cstdlib>
#include <random>
#include <thread>

#include "platform/env.h"
#include "platform/files.h"

namespace testutil {

namespace np = nerio::platform;

TempDir::TempDir() {
  // A name nobody else can guess or hold: random, and created by us alone
  // (mkdirAll of a fresh name; a clash is retried under another name).
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string name = "nerio-test-" + std::to_string(rd()) + std::to_string(rd());
    std::string p = np::joinPath(np::tempDir(), name);
    if (np::dirExists(p) || np::fileExists(p)) continue;
    if (!np::mkdirAll(p)) {
      path_ = p;
      return;
    }
  }
  path_ = np::joinPath(np::tempDir(), "nerio-test-failed");
}

TempDir::~TempDir() { (void)np::removeAll(path_); }  // best effort: it is in the temporary folder

std::string TempDir::file(const std::string& name) const { return np::joinPath(path_, name); }

std::string readAll(const std::string& path) { return np::readFile(path).val; }

// A file that could not be written shows in the test that reads it.
void writeAll(const std::string& path, const std::string& data) { (void)np::writeFile(path, data); }

bool exists(const std::string& path) { return np::fileExists(path) || np::dirExists(path); }

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name.c_str())) {
    had_ = true;
    old_ = v;
  }
  np::setEnv(name, value);
}

ScopedEnv::~ScopedEnv() { np::setEnv(name_, had_ ? old_ : ""); }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace testutil
