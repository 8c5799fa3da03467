// File operations on Windows. Paths arrive in UTF-8 and are handed to the
// W functions in UTF-16. Files are opened with every sharing mode, so the
// journal can be read, and a file moved or deleted, while another handle is
// open, as on POSIX.
#include "platform/files.h"

#include <vector>

#include "platform/windows/wide.h"

namespace nerio::platform {

namespace {
// Reads, writes, moves and deletes files and folders through Win32 calls. Most opens go through
// openFile, and every write goes through writeAllTo, which finishes partial writes. The whole-file
// functions close their handle before returning, while openAppend and createExclusive pass theirs
// to an object that owns it from then on.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

DWORD attributes(const std::string& path) { return GetFileAttributesW(win::widen(path).c_str()); }

HANDLE openFile(const std::string& path, DWORD access, DWORD disposition) {
  return CreateFileW(win::widen(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

bool writeAllTo(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls. A write that succeeds with zero bytes done counts as a failure,
    // or the loop would never end.
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!::WriteFile(h, data, chunk, &done, nullptr) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}
}  // namespace

char pathSep() { return '\\'; }

bool fileExists(const std::string& path) {
  DWORD a = attributes(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // before the bit is tested.
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool dirExists(const std::string& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

base::Error mkdirAll(const std::string& path) {
  if (path.empty() || dirExists(path)) return {};
  std::string parent = dirName(path);
  // "C:" and "\\server\share" roots are never created.
  if (!parent.empty() && parent != path && parent.back() != ':') {
    // Parents are made first, since CreateDirectoryW makes one level only; the recursion stops at
    // the first folder that exists.
    if (auto e = mkdirAll(parent)) return e;
  }
  // Another process may make the folder after the check above, which is no error.
  if (!CreateDirectoryW(win::widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return win::lastError("mkdir " + path);
  return {};
}

base::Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  base::Result<std::string> r;
  HANDLE h = openFile(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    r.err = win::lastError("open " + path);
    return r;
  }
  char buf[65536];
  for (;;) {
    DWORD want = sizeof buf;
    // A maxBytes of 0 means no limit. With 100000, a full first read takes 65536 bytes, the next
    // asks for 34464, and then want is 0 and the loop ends; the rest of the file is left out
    // without an error.
    if (maxBytes && r.val.size() + want > maxBytes) want = static_cast<DWORD>(maxBytes - r.val.size());
    if (want == 0) break;
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr)) {
      r.err = win::lastError("read " + path);
      break;
    }
    if (n == 0) break;
    r.val.append(buf, n);
  }
  CloseHandle(h);
  return r;
}

base::Error writeFile(const std::string& path, const std::string& data, bool durable) {
  // Written over and then cut to length, as on POSIX.
  HANDLE h = openFile(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  base::Error err;
  if (!writeAllTo(h, data.data(), data.size())) err = win::lastError("write " + path);
  // SetEndOfFile cuts at the current position, which is just past the last byte written: 10 bytes
  // over a 100-byte file leave 10. It must therefore follow the write, and is skipped when the
  // write failed.
  if (!err && !SetEndOfFile(h)) err = win::lastError("truncate " + path);
  if (!err && durable && !FlushFileBuffers(h)) err = win::lastError("sync " + path);
  CloseHandle(h);
  return err;
}

base::Error appendFile(const std::string& path, const std::string& data) {
  // With append access alone, each write lands at the end of the file as it is then, so several
  // handles can add to one journal without overwriting each other.
  HANDLE h = openFile(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return win::lastError("open " + path);
  base::Error err;
  if (!writeAllTo(h, data.data(), data.size())) err = win::lastError("write " + path);
  CloseHandle(h);
  return err;
}

base::Error renameReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
  if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return win::lastError("rename " + from);
  return {};
}

base::Error removeFile(const std::string& path) {
  if (!DeleteFileW(win::widen(path).c_str())) return win::lastError("remove " + path);
  return {};
}

base::Error removeAll(const std::string& path) {
  DWORD a = attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES) return {};
  std::wstring w = win::widen(path);
  // Windows refuses to delete a read-only file, so the attribute is cleared first.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  // A link or junction is removed itself; what it points to stays.
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return removeFile(path);
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((w + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        // The first failure ends the whole removal; what was deleted before it stays deleted.
        if (auto e = removeAll(joinPath(path, win::narrow(name)))) {
          FindClose(f);
          return e;
        }
      } while (FindNextFileW(f, &fd));
      // The search handle keeps the folder open and must be closed before RemoveDirectoryW.
      FindClose(f);
    }
  }
  if (!RemoveDirectoryW(w.c_str())) return win::lastError("remove " + path);
  return {};
}

int64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &d)) return -1;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
}

FileStamp fileStamp(const std::string& path) {
  FileStamp s;
  // Access 0 asks for metadata only, so the file can be stamped even while another handle denies
  // sharing. If it cannot be opened, the default stamp is returned.
  HANDLE h = CreateFileW(win::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return s;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info)) {
    s.volume = info.dwVolumeSerialNumber;
    s.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    s.size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    s.written = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                     info.ftLastWriteTime.dwLowDateTime);
  }
  CloseHandle(h);
  return s;
}

bool readPieces(const std::string& path, const std::function<void(std::string_view)>& piece) {
  // Shares reading only: the open fails while someone has the file open for writing, and nobody
  // can open it to write or delete until the last piece is read.
  HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // The view points into buf, which the next read overwrites, so the callback must copy what it
    // keeps. Pieces may already have been delivered when false is returned.
    piece(std::string_view(buf.data(), n));
  }
  CloseHandle(h);
  return ok;
}

// NTFS journals its folder entries; a renamed file's entry needs no flush.
void syncDir(const std::string&) {}

namespace {
class WinAppendFile : public AppendFile {
 public:
  explicit WinAppendFile(HANDLE h) : h_(h) {}
  ~WinAppendFile() override { CloseHandle(h_); }
  void write(const std::string& data) override { writeAllTo(h_, data.data(), data.size()); }

 private:
  HANDLE h_;
};

// Owns its handle. close() flushes to disk and reports whether that worked; the destructor alone
// closes without flushing. After close() the handle is marked invalid, so the destructor does not
// close it twice and a second close() returns false.
class WinWriteFile : public WriteFile {
 public:
  explicit WinWriteFile(HANDLE h) : h_(h) {}
  ~WinWriteFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  bool write(std::string_view data) override { return writeAllTo(h_, data.data(), data.size()); }
  bool close() override {
    if (h_ == INVALID_HANDLE_VALUE) return false;
    bool ok = FlushFileBuffers(h_) != FALSE;
    // CloseHandle stands first in the condition so that it runs even when the flush failed.
    ok = CloseHandle(h_) != FALSE && ok;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};
}  // namespace

std::unique_ptr<AppendFile> openAppend(const std::string& path) {
  HANDLE h = openFile(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WinAppendFile>(h);
}

// Permission bits do not apply: the file takes the access list of its
// folder, which for the data folders is the owner's (or the service's).
base::Result<std::unique_ptr<WriteFile>> createExclusive(const std::string& path, unsigned) {
  base::Result<std::unique_ptr<WriteFile>> r;
  // CREATE_NEW checks and creates in one step, so of two callers racing for a path just one
  // succeeds.
  HANDLE h = openFile(path, GENERIC_WRITE, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) {
    r.err = win::lastError("open " + path);
    return r;
  }
  r.val = std::make_unique<WinWriteFile>(h);
  return r;
}

}  // namespace nerio::platform
