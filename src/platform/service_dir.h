// The service's data folder belongs to the service alone. The service runs
// with the system's highest rights and starts the core from that folder and
// reads its configuration there, while any user may create folders and
// files under the system-wide data folder: a user who made the folder
// first, or dropped a file into it, would have code run with those rights,
// and the folder holds the account's key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nerio::platform {

struct SecuredDir {
  // An existing folder whose list let others change it got the service's
  // list again, and everything in it too (never through a link).
  bool mended = false;
  // An existing folder that was a link (a junction, a symbolic link) or
  // that someone else owned was moved to this path, untouched, and a
  // fresh folder made; "" when nothing was moved.
  std::string movedTo;
};

// Makes `dir` the service's own: created with an access list of its own
// (full control for the system account and administrators, the folder
// itself listable by users, its files for the system account and
// administrators alone, nothing inherited from above); an existing folder
// that is a link or someone else's is moved aside, never followed; one
// that lets others write is given that list again.
base::Result<SecuredDir> secureServiceDir(const std::string& dir);

// The files of `dir` named in `names` that exist are made readable by the
// service alone (the owner with 0600; the system account and the
// administrators on Windows): they hold the account's key or session.
void restrictSecretFiles(const std::string& dir, const std::vector<std::string>& names);

// The access lists the service's folder and its files get, in the
// system's own text form (Windows' SDDL); "" where the system has none.
std::string serviceFolderAccess();
std::string serviceFileAccess();

}  // namespace nerio::platform
