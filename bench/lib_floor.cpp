// The floor under the engine's start time and memory: a program that does
// nothing, linked with the same shared libraries as `nerio`. The dynamic
// loader maps and relocates them and runs their initialisers (OpenSSL's
// through cpp-httplib, GnuTLS's through curl's LDAP and RTMP dependencies)
// before main, exactly as it does for the engine. It prints its resident
// memory; engine_figures times it and reads that line.
#include <cstdio>
#include <fstream>
#include <string>

int main() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) std::printf("%s\n", line.c_str());
  return 0;
}
