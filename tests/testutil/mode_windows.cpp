/*
 * On Windows, setting mode bits does nothing and reading them tells only existence.
 */
#include "platform/files.h"
#include "testutil/testutil.h"

namespace testutil {

int modeBits(const std::string& path) { return nerio::platform::fileExists(path) ? -1 : -2; }

void setModeBits(const std::string&, int) {}

}  // namespace testutil
