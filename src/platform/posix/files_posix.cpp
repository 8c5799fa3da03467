// File operations on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <ftw.h>

#include "platform/files.h"

namespace nerio::platform {

// Wraps POSIX file calls so that failures come back as a base::Error, a Result or a plain failure
// value. Whole-file reads and writes open, work and close within one call, while openAppend and
// createExclusive hand out objects that own their descriptor. Errors with text go through sysErr,
// which joins the action, the path and the system's message for errno. Descriptors are opened
// close-on-exec, so a program started by exec does not inherit them.
static base::Error sysErr(const std::string& what, int e) {
  return base::Error::make(what + ": " + std::strerror(e));
}

char pathSep() { return '/'; }

// True for anything that is not a directory, devices and sockets included. stat follows links, so
// a dangling link counts as absent.
bool fileExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

base::Error mkdirAll(const std::string& path) {
  if (path.empty() || dirExists(path)) return {};
  std::string parent = dirName(path);
  // The comparison ends the recursion where dirName gives back its own input; without it such a
  // path would recurse forever.
  if (!parent.empty() && parent != path) {
    if (auto e = mkdirAll(parent)) return e;
  }
  // EEXIST is accepted because somebody else may create the directory between the check above and
  // this call.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return sysErr("mkdir " + path, errno);
  return {};
}

base::Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  base::Result<std::string> r;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = sysErr("open " + path, errno);
    return r;
  }
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    // A maxBytes of 0 means no limit; otherwise a longer file is cut there without an error. With
    // 100000, the first read asks for 65536 bytes and, if that is filled, the next for 34464,
    // after which want is 0 and the loop ends.
    if (maxBytes && r.val.size() + want > maxBytes) want = maxBytes - r.val.size();
    if (want == 0) break;
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read before the failure stays in r.val, so callers must look at err first.
      r.err = sysErr("read " + path, errno);
      break;
    }
    if (n == 0) break;
    r.val.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return r;
}

// A single write may take only part of the data, so off advances by what was accepted and the loop
// goes on from there.
static base::Error writeAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("write " + path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Error writeFile(const std::string& path, const std::string& data, bool durable) {
  // Written over and then cut to length rather than truncated first: ext4
  // flushes a file that was truncated to zero when it is closed, which
  // would cost every rewrite of the core configuration a disk flush.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("open " + path, errno);
  // A file that existed before keeps its old mode through O_CREAT; tighten it.
  fchmod(fd, 0600);
  base::Error err = writeAll(fd, data, path);
  // Cuts off the tail of a longer old file: 4 new bytes over 10 old ones would otherwise leave 6
  // stale bytes. It comes before the fsync so that the new length is flushed too.
  if (!err && ftruncate(fd, static_cast<off_t>(data.size())) != 0) err = sysErr("truncate " + path, errno);
  if (!err && durable && fsync(fd) != 0) err = sysErr("fsync " + path, errno);
  // The close runs whatever happened before, but its error is reported only when no earlier one
  // would be hidden by it.
  if (close(fd) != 0 && !err) err = sysErr("close " + path, errno);
  return err;
}

base::Error appendFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return sysErr("open " + path, errno);
  base::Error err = writeAll(fd, data, path);
  close(fd);
  return err;
}

// An existing target is replaced in one step, so readers see either the old or the new file. Both
// paths must be on the same file system.
base::Error renameReplace(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return sysErr("rename " + from, errno);
  return {};
}

base::Error removeFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) return sysErr("remove " + path, errno);
  return {};
}

base::Error removeAll(const std::string& path) {
  struct stat st{};
  // lstat looks at a link itself, so a dangling link is still removed. A path that does not exist
  // counts as success.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? base::Error() : sysErr("remove " + path, errno);
  // Depth first, never following a link out of the tree.
  auto one = [](const char* p, const struct stat*, int, FTW*) { return ::remove(p) == 0 ? 0 : -1; };
  // FTW_DEPTH visits a directory after its contents, when remove can succeed on it. The first
  // failure returns -1 and stops the walk, leaving what was not yet visited in place. 32 caps the
  // directories held open at once.
  if (nftw(path.c_str(), one, 32, FTW_DEPTH | FTW_PHYS) != 0) return sysErr("remove " + path, errno);
  return {};
}

int64_t fileSize(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

FileStamp fileStamp(const std::string& path) {
  FileStamp s;
  struct stat st{};
  // On failure the stamp goes back with its default values, with no separate sign of the error.
  if (stat(path.c_str(), &st) != 0) return s;
  s.volume = static_cast<uint64_t>(st.st_dev);
  s.index = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds become one count: 5 s and 20 ns give 5000000020.
  s.written = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// The view passed to piece points into a buffer that the next read overwrites, so it must be
// copied to be kept. False can also come after some pieces were already delivered.
bool readPieces(const std::string& path, const std::function<void(std::string_view)>& piece) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    piece(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  close(fd);
  return true;
}

// Flushes the directory's own entries, which fsync on a file need not cover, so that a create or
// rename in it lasts. This is best effort: failures are not reported.
void syncDir(const std::string& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

namespace {
class PosixAppendFile : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { close(fd_); }
  void write(const std::string& data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      // The interface returns nothing, so after an error the rest of the data is dropped silently.
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
};
}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixAppendFile>(fd);
}


namespace {
class PosixWriteFile : public WriteFile {
 public:
  explicit PosixWriteFile(int fd) : fd_(fd) {}
  ~PosixWriteFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool close() override {
    if (fd_ < 0) return false;
    bool ok = fsync(fd_) == 0;
    // ::close stands first in the expression so that it runs even when fsync failed.
    ok = ::close(fd_) == 0 && ok;
    // Keeps the destructor from closing the number again, when it might already belong to another
    // file; a second close() returns false. Destroying the object without close() skips the fsync.
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};
}  // namespace

base::Result<std::unique_ptr<WriteFile>> createExclusive(const std::string& path, unsigned mode) {
  base::Result<std::unique_ptr<WriteFile>> r;
  // O_EXCL makes the open fail if the path exists, even as a dangling link.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    r.err = sysErr("open " + path, errno);
    return r;
  }
  // The process's umask must not loosen or tighten what was asked for.
  fchmod(fd, mode);
  r.val = std::make_unique<PosixWriteFile>(fd);
  return r;
}

}  // namespace nerio::platform
