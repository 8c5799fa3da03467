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
// Polls `cond` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace testutil
