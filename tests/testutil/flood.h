// A flood on the engine's loopback port, as a hostile page or local
// program could send: connections opened and left idle, and requests
// started and never finished. Plus the figures of a process under it.
#pragma once

#include <string>
#include <vector>

namespace testutil {

class Flood {
 public:
  // Opens `idle` connections that send nothing and `unfinished` that send
  // a request line and part of the headers, then nothing. Raises this
  // process's descriptor limit as far as allowed first.
  Flood(int port, int idle, int unfinished);
  ~Flood();  // closes every connection
  int opened() const { return static_cast<int>(fds_.size()); }
  void close();

 private:
  std::vector<int> fds_;
};

// The threads of process `pid`; -1 when unknown.
int threadCount(long pid);
// Its resident and private (Private_Clean + Private_Dirty) memory in kB.
long residentKb(long pid);
long privateKb(long pid);
// Its open descriptors.
int descriptorCount(long pid);

}  // namespace testutil
