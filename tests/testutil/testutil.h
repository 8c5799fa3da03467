// Helpers shared by the tests: temporary folders, files, waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with the
// object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Permission bits of a file (mode & 0777), and setting them. Windows has
// none (a file takes its folder's access list): -1, and setting does
// nothing.
int modeBits(const std::string& path);
void setModeBits(const std::string& path, int bits);
// The separator of the folders in PATH: ';' on Windows, ':' elsewhere.
char pathListSep();
// Whether the system programs the engine hands work to (xdg-open for a
// link, reg for the time zone) are found on PATH and may be stood in for
// by shell scripts put first on it. Not on Windows: there a link goes to
// the shell (ShellExecuteW) and a program on PATH is an executable.
bool shellScriptTools();
// Whether this Windows program runs under Wine, whose few gaps a test may
// have to step around; never true on Windows itself or on Linux.
bool underWine();
// The threads of this process now; -1 when the system does not tell.
int ownThreadCount();
// Sets an environment variable for the life of the object, then restores
// what was there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};
// Polls `cond` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace testutil
