// The floor under the engine's start time and memory: a program that does
// nothing, linked with the same shared libraries as `nerio`. The dynamic
// loader maps and relocates them and runs their initialisers (OpenSSL's
// through cpp-httplib, GnuTLS's through curl's LDAP and RTMP dependencies)
// before main, exactly as it does for the engine. It prints its resident
// and private memory; engine_figures times it and reads those lines.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) std::printf("%s\n", line.c_str());
  // The pages of this process alone: with nothing of ours in it, what the
  // libraries' own relocations and data cost.
  std::ifstream rollup("/proc/self/smaps_rollup");
  long kb = 0, anonymous = 0;
  while (std::getline(rollup, line)) {
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
      kb += std::atol(line.c_str() + line.find(':') + 1);
    if (line.rfind("Anonymous:", 0) == 0) anonymous = std::atol(line.c_str() + line.find(':') + 1);
  }
  std::printf("Private: %ld kB\nAnonymous: %ld kB\n", kb, anonymous);
  return 0;
}
