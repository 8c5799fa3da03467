// The service's folder on POSIX systems: owned by the service's user (root
// for the real service), writable by it alone, readable by everyone, as
// the Windows access list has it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_dir.h"

namespace nerio::platform {

namespace {

constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

bool foreign(const struct stat& st) { return st.st_uid != geteuid() || (st.st_mode & kWriteByOthers) != 0; }

base::Error failed(const std::string& what, const std::string& path) {
  return base::Error::New(base::format("%s %s: %s", what, path, std::strerror(errno)));
}

// Gives `path` (not following links) to us and takes write away from
// everyone else; a folder's contents follow.
base::Error mend(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return failed("lstat", path);
  // A link is only a name: its target is not ours to change, and the
  // link itself is taken over so nobody can point it elsewhere.
  if (lchown(path.c_str(), geteuid(), getegid()) != 0) return failed("chown", path);
  if (S_ISLNK(st.st_mode)) return {};
  if (chmod(path.c_str(), st.st_mode & 07777 & ~kWriteByOthers & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0)
    return failed("chmod", path);
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = opendir(path.c_str());
  if (!d) return failed("opendir", path);
  base::Error err;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    err = mend(joinPath(path, name));
    if (err) break;
  }
  closedir(d);
  return err;
}

}  // namespace

base::Result<bool> secureServiceDir(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return {false, failed("lstat", dir)};
    if (auto err = mkdirAll(dirName(dir))) return {false, err};
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {false, failed("mkdir", dir)};
    // Made by us just now; a folder someone slipped in between is found
    // below like any other.
    if (lstat(dir.c_str(), &st) != 0) return {false, failed("lstat", dir)};
    if (!foreign(st) && S_ISDIR(st.st_mode)) return {false, {}};
  }
  if (!S_ISDIR(st.st_mode)) return {false, base::Error::New(dir + ": не папка")};
  if (!foreign(st)) return {false, {}};
  if (auto err = mend(dir)) return {false, err};
  return {true, {}};
}

}  // namespace nerio::platform
