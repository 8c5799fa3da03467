/*
 * Installs core programs for tests and finds or ends the processes they become. Each installer
 * first puts the file or link in place and then calls trustCore, because the digest has to be that
 * of the final content. Processes are found through /proc by their command lines alone, so cores
 * started by another process are seen too.
 */
#include "testutil/cores.h"

#include <dirent.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include <sodium.h>
#include <iterator>

#include "base/settings.h"
#include "base/strings.h"

#include "doubles/core/fakecore.h"
#include "doubles/xray/xray_server.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace testutil {

// Changes one field of the global settings and keeps the rest. Whoever alters the file later must
// call this again, as the digest names the old content.
void trustCore(const std::string& path) {
  nerio::base::Settings s = nerio::base::settings();
  s.coreSHA256 = fileSha256(path);
  nerio::base::setSettings(s);
}

void installCoreScript(const std::string& path, const std::string& body) {
  // Trailing comment lines make the file larger than 1,000,000 bytes; the
  // shell never reads past the exec.
  std::string pad;
  // Each line is 2 + 100,000 + 1 bytes, so ten of them give 1,000,030 even before the script
  // itself is counted.
  for (int i = 0; i < 10; ++i) pad += "# " + std::string(100000, 'x') + "\n";
  writeAll(path, "#!/bin/sh\n" + body + "\n" + pad);
  chmod(path.c_str(), 0755);
  trustCore(path);
}

void installFakeCore(const std::string& path, const std::string& env) {
  std::string prefix = env.empty() ? "" : "env " + env + " ";
  // `env` is pasted in unquoted, so the shell splits it into words and no value may contain a
  // space. "$@" passes the engine's arguments on unchanged.
  installCoreScript(path, "exec " + prefix + "'" + nerio::doubles::fakecorePath() + "' \"$@\"");
}

void installXrayCore(const std::string& path, bool geoFiles) {
  const std::string folder = nerio::platform::dirName(path);
  auto link = [](const std::string& from, const std::string& to) {
    // symlink() fails when the name exists, so an earlier core or link is removed first.
    unlink(to.c_str());
    if (symlink(from.c_str(), to.c_str()) != 0) ADD_FAILURE() << "cannot link " << to << " to " << from;
  };
  link(nerio::doubles::corePath(), path);
  trustCore(path);
  if (!geoFiles) return;
  for (const char* f : {"geoip.dat", "geosite.dat"})
    link(nerio::platform::joinPath(nerio::doubles::coreDir(), f), nerio::platform::joinPath(folder, f));
}

std::string coreRefusal(const std::string& configFile, const std::string& assetDir) {
  nerio::platform::ProcessSpec procSpec;
  procSpec.exe = nerio::doubles::corePath();
  procSpec.args = {"run", "-test", "-c", configFile};
  procSpec.outputFile = configFile + ".test.out";
  procSpec.extraEnv = {{"XRAY_LOCATION_ASSET", assetDir}};
  auto p = nerio::platform::startProcess(procSpec);
  if (!p.ok()) return "cannot start the core: " + p.err.str();
  nerio::base::Error exit = p.val->wait();
  std::string out = readAll(procSpec.outputFile);
  (void)nerio::platform::removeFile(procSpec.outputFile);  // its text is read already
  // Both signs are required: an exit without error and the core's own message.
  if (!exit && nerio::base::contains(out, "Configuration OK")) return "";
  return "exit: " + exit.str() + "\n" + out;
}

std::vector<int> coreProcessIds(const std::string& dir) {
  std::vector<int> ids;
  DIR* d = opendir("/proc");
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that ends meanwhile fails the read (ESRCH): no command line.
    std::string cmd = readAll(std::string("/proc/") + e->d_name + "/cmdline");
    // The kernel separates arguments with zero bytes; spaces make the line readable as one text.
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    // The slash after `dir` keeps "/tmp/a" from matching a core of "/tmp/ab".
    if (nerio::base::contains(cmd, dir + "/") && nerio::base::contains(cmd, "config.json"))
      ids.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return ids;
}

bool processRunning(int pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain ")", so the last one counts. In
  // "12 (a) b) S 1" the state is the "S" two characters after it. A process that is gone gives
  // empty text and so false.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

void endCores(const std::string& dir) {
  for (int pid : coreProcessIds(dir)) ::kill(pid, SIGKILL);
}

}  // namespace testutil
