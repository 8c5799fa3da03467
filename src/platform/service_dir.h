// The service's data folder belongs to the service alone. The service runs
// with the system's highest rights and starts the core from that folder and
// reads its configuration there, while any user may create folders and
// files under the system-wide data folder: a user who made the folder
// first, or dropped a file into it, would have code run with those rights.
#pragma once

#include <string>

#include "base/error.h"

namespace nerio::platform {

// Creates `dir` with an access list of its own (full control for the
// system account and administrators, read and execute for users, nothing
// inherited) or, when it exists with another owner or lets a
// non-administrator write, sets that list again on it and on everything in
// it. Returns true when an existing folder had to be mended, or the error
// that left it as it was.
base::Result<bool> secureServiceDir(const std::string& dir);

}  // namespace nerio::platform
