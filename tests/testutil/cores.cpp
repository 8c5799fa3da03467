#include "testutil/cores.h"

#include <sys/stat.h>

#include "doubles/core/fakecore.h"
#include "testutil/testutil.h"

namespace testutil {

void installCoreScript(const std::string& path, const std::string& body) {
  // Trailing comment lines make the file larger than 1,000,000 bytes; the
  // shell never reads past the exec.
  std::string pad;
  for (int i = 0; i < 10; ++i) pad += "# " + std::string(100000, 'x') + "\n";
  writeAll(path, "#!/bin/sh\n" + body + "\n" + pad);
  chmod(path.c_str(), 0755);
}

void installFakeCore(const std::string& path, const std::string& env) {
  std::string prefix = env.empty() ? "" : "env " + env + " ";
  installCoreScript(path, "exec " + prefix + "'" + nerio::doubles::fakecorePath() + "' \"$@\"");
}

void installV2rayCore(const std::string& path) {
  installCoreScript(path, "exec '" NERIO_TEST_SRC "/doubles/v2ray/xray' \"$@\"");
}

}  // namespace testutil
