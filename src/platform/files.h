// Files and folders. Paths are UTF-8 everywhere; Windows converts them to
// UTF-16 at this seam, so Cyrillic user folders work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nerio::platform {

// Path separator of this platform.
char pathSep();
// Joins two path pieces with the platform separator.
std::string joinPath(const std::string& a, const std::string& b);
// The folder part of a path ("" when it has none).
std::string dirName(const std::string& path);

bool fileExists(const std::string& path);  // exists and is not a folder
bool dirExists(const std::string& path);
base::Error mkdirAll(const std::string& path);
// Reads a whole file. `maxBytes` caps what is read (0: no cap).
base::Result<std::string> readFile(const std::string& path, size_t maxBytes = 0);
// Writes a whole file readable and writable by the owner only (0600 where
// permission bits apply), creating or truncating it. With `durable` the data
// is flushed to the disk before the call returns.
base::Error writeFile(const std::string& path, const std::string& data, bool durable = false);
// Appends to a file (created owner-only when missing).
base::Error appendFile(const std::string& path, const std::string& data);
// Moves `from` over `to`, replacing it.
base::Error renameReplace(const std::string& from, const std::string& to);
base::Error removeFile(const std::string& path);
// Removes a folder with everything in it; nil when nothing is left.
base::Error removeAll(const std::string& path);
// Size of a file, -1 when it does not exist.
int64_t fileSize(const std::string& path);
// What tells one version of a file from another without reading it: which
// file it is on its volume, its size and its last write. Links are
// followed. A missing file has size -1.
struct FileStamp {
  uint64_t volume = 0;
  uint64_t index = 0;
  int64_t size = -1;
  int64_t written = 0;  // last write, in the system's own units
  bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const std::string& path);
// Reads a file from start to end in pieces of at most 1 MiB, handing each
// to `piece`. False when it could not be opened or read to its end.
bool readPieces(const std::string& path, const std::function<void(std::string_view)>& piece);
// Flushes the folder entry of a renamed file (no-op where not needed).
void syncDir(const std::string& dir);

// An open file that only this process appends to; used by the journal.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // One write of the whole buffer.
  virtual void write(const std::string& data) = 0;
};
std::unique_ptr<AppendFile> openAppend(const std::string& path);

// A file being written piece by piece.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual bool write(std::string_view data) = 0;
  // Flushes and closes; false when that failed.
  virtual bool close() = 0;
};
// Creates a new file with the permission bits `mode` (where they apply);
// fails when the file already exists.
base::Result<std::unique_ptr<WriteFile>> createExclusive(const std::string& path, unsigned mode);

}  // namespace nerio::platform
