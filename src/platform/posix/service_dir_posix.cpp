// The service's folder on POSIX systems: owned by the service's user (root
// for the real service), writable by it alone, listable by everyone; its
// files are the owner's alone, as the Windows access lists have it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_dir.h"

namespace nerio::platform {

namespace {

constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

base::Error failed(const std::string& what, const std::string& path) {
  return base::Error::make(base::format("%s %s: %s", what, path, std::strerror(errno)));
}

// Gives `path` (not following links) to us, takes write away from
// everyone else, and everything but listing from a folder's contents.
base::Error mend(const std::string& path, bool top) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return failed("lstat", path);
  // A link is only a name: its target is not ours to change, and the
  // link itself is taken over so nobody can point it elsewhere.
  if (lchown(path.c_str(), geteuid(), getegid()) != 0) return failed("chown", path);
  if (S_ISLNK(st.st_mode)) return {};
  mode_t keep = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX);
  mode_t mode = top ? keep & ~kWriteByOthers : keep & ~kOthers;
  if (chmod(path.c_str(), mode) != 0) return failed("chmod", path);
  if (!S_ISDIR(st.st_mode)) return {};
  DIR* d = opendir(path.c_str());
  if (!d) return failed("opendir", path);
  base::Error err;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    err = mend(joinPath(path, name), false);
    if (err) break;
  }
  closedir(d);
  return err;
}

base::Error makeFresh(const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0) return failed("mkdir", dir);
  // The mode is cut by the umask; the folder is listable whatever it is.
  if (chmod(dir.c_str(), 0755) != 0) return failed("chmod", dir);
  return {};
}

}  // namespace

base::Result<SecuredDir> secureServiceDir(const std::string& dir) {
  SecuredDir out;
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return {out, failed("lstat", dir)};
    if (auto err = mkdirAll(dirName(dir))) return {out, err};
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {out, failed("mkdir", dir)};
    // Made by us just now (the mode cut by the umask); a folder someone
    // slipped in between is found below like any other.
    if (lstat(dir.c_str(), &st) != 0) return {out, failed("lstat", dir)};
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) chmod(dir.c_str(), 0755);
  }
  // A link, something that is no folder, or a folder of somebody else's:
  // nothing is done through it or to it; it goes aside as it is.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    out.movedTo = base::format("%s.чужая-%d", dir, stamp);
    if (rename(dir.c_str(), out.movedTo.c_str()) != 0) return {SecuredDir{}, failed("rename", dir)};
    if (auto err = makeFresh(dir)) return {out, err};
    return {out, {}};
  }
  if ((st.st_mode & kWriteByOthers) == 0) return {out, {}};
  if (auto err = mend(dir, true)) return {out, err};
  out.mended = true;
  return {out, {}};
}

void restrictSecretFiles(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    std::string path = joinPath(dir, name);
    struct stat st{};
    // Never through a link: its target is somebody else's file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & kOthers) != 0) chmod(path.c_str(), st.st_mode & 0700);
  }
}

std::string serviceFolderAccess() { return ""; }
std::string serviceFileAccess() { return ""; }

}  // namespace nerio::platform
