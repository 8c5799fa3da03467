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
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path);
void writeAll(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Polls `cond` every 10 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace testutil
