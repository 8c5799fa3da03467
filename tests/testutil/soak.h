// A long run of a whole engine: an engine process connected through
// the real Xray core to three real VLESS servers on loopback addresses of their
// own, the server in use killed at a fixed interval and started again once
// traffic flows through another one, with the watch loop left to find its
// way. Samples the engine's memory, descriptors and threads as it goes.
// The core takes its fixed ports: run it alone (under
// `flock -o /tmp/nerio-ports.lock`, or in a network namespace of its own).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testutil {

struct SoakSample {
  double at = 0;  // seconds since the connect
  long residentKb = 0;
  long privateKb = 0;
  int fds = 0;
  int threads = 0;
  bool traffic = false;  // a page came through the core just before
};

struct SoakKill {
  double at = 0;
  std::string server;  // the name of the server killed
  double back = -1;    // seconds until a page came through again; -1: never
};

struct SoakOptions {
  std::chrono::seconds length{3600};
  std::chrono::seconds killEvery{120};
  std::chrono::seconds sampleEvery{10};
  // How long traffic may take to flow again after a kill.
  std::chrono::seconds recoverLimit{90};
  // A line for every sample and kill, when set.
  std::function<void(const std::string&)> progress;
};

struct SoakResult {
  std::string error;  // why the run could not start or stopped early
  std::vector<SoakSample> samples;
  std::vector<SoakKill> kills;
  std::string journal;  // the engine's journal at the end

  // The first sample taken at or after `from` seconds.
  const SoakSample* sampleFrom(double from) const;
  // How far resident or private memory rose above that sample later on.
  long growthKb(double from, bool privateMemory) const;
  // The largest and smallest descriptor or thread counts of the samples
  // taken from `from` until `to` seconds; -1 without any.
  int highest(int SoakSample::*field, double from, double to = 1e18) const;
  int lowest(int SoakSample::*field, double from, double to = 1e18) const;
  // Every sample, a line each.
  std::string table() const;
};

SoakResult runSoak(const SoakOptions& opts);

}  // namespace testutil
