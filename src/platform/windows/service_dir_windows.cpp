// The service's folder on Windows: a protected access list of its own,
// owned by the administrators; its files for the system account and the
// administrators alone.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_dir.h"
#include "platform/windows/wide.h"
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

namespace nerio::platform {

namespace {

// Owner: administrators. Full control for the system account and the
// administrators, handed down to everything made inside; users may list
// the folder itself and nothing in it (the record, the journal and the
// report queue hold the account's key and session). "P" keeps the
// parent's entries out.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";
// A file inside: the system account and the administrators alone.
constexpr const wchar_t* kFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Rights that let a holder change what the folder holds or who may.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

base::Error callError(const char* call, DWORD code) {
  return base::Error::make(base::format("%s: %s (%d)", call, win::errorText(code), static_cast<int>(code)));
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using HandlePtr = std::unique_ptr<void, HandleCloser>;

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// The account this process runs as: the system account for the service.
// Under Wine every program runs as the one Unix user, whom Wine names as
// the owner of every file: without this the service would take its own
// folder for somebody else's and move it aside at every start.
bool isSelf(PSID sid) {
  static const std::vector<BYTE> self = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      PSID user = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
      const BYTE* bytes = static_cast<const BYTE*>(user);
      out.assign(bytes, bytes + GetLengthSid(user));
    }
    CloseHandle(token);
    return out;
  }();
  return !self.empty() && EqualSid(sid, const_cast<BYTE*>(self.data()));
}

bool isAdministration(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid) || isSelf(sid);
}

base::Result<LocalPtr> descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return {nullptr, callError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError())};
  return {LocalPtr(sd), {}};
}

// The object itself, never what a link or junction points to.
HandlePtr openOwnNode(const std::wstring& path, DWORD access) {
  return HandlePtr(CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

struct Verdict {
  bool someoneElses = false;  // owned by somebody but the system and the administrators
  bool open = false;          // others may change it, or read its files
};

Verdict judge(HANDLE h) {
  Verdict v;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    v.open = true;
    return v;
  }
  LocalPtr keep(sd);
  if (!owner || !isAdministration(owner)) v.someoneElses = true;
  // No list at all grants everyone everything.
  if (!dacl) {
    v.open = true;
    return v;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if (isAdministration(sid)) continue;
    // Anyone else may write, or read what the files hold (the list of an
    // earlier version handed users' reading down to the files).
    if ((allowed->Mask & kWriteRights) != 0 || (header->AceFlags & OBJECT_INHERIT_ACE) != 0) v.open = true;
  }
  return v;
}

base::Error setList(HANDLE h, PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             owner, nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? base::Error{} : callError("SetSecurityInfo", rc);
}

// Sets the folder's list on `path` and the file list on everything inside,
// through handles opened on the objects themselves: a link or junction
// inside gets the list as a name of ours and is never followed. A file that
// a user dropped in keeps that user as its owner otherwise, who could give
// the rights back to himself.
base::Error applyLists(const std::wstring& path, PSECURITY_DESCRIPTOR folderSd, PSECURITY_DESCRIPTOR fileSd) {
  HandlePtr h = openOwnNode(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES);
  if (h.get() == INVALID_HANDLE_VALUE) return callError("CreateFile", GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return callError("GetFileInformationByHandle", GetLastError());
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (base::Error e = setList(h.get(), folder && !link ? folderSd : fileSd)) return e;
  if (!folder || link) return {};
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return {};
  base::Error err;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    err = applyLists(path + L"\\" + name, folderSd, fileSd);
  } while (!err && FindNextFileW(find, &found));
  FindClose(find);
  return err;
}

}  // namespace

base::Result<SecuredDir> secureServiceDir(const std::string& dir) {
  SecuredDir out;
  auto folderSd = descriptor(kFolderSddl);
  if (!folderSd.ok()) return {out, folderSd.err};
  auto fileSd = descriptor(kFileSddl);
  if (!fileSd.ok()) return {out, fileSd.err};
  std::wstring path = win::widen(dir);
  if (auto err = mkdirAll(dirName(dir))) return {out, err};
  SECURITY_ATTRIBUTES sa{sizeof sa, folderSd.val.get(), FALSE};
  // Made with its list in one step, so there is no moment when it has the
  // parent's.
  if (CreateDirectoryW(path.c_str(), &sa)) return {out, {}};
  DWORD made = GetLastError();
  if (made != ERROR_ALREADY_EXISTS) return {out, callError("CreateDirectory", made)};

  HandlePtr h = openOwnNode(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  bool known = h.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h.get(), &info);
  bool link = !known || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
              !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  Verdict v = link ? Verdict{} : judge(h.get());
  h.reset();
  // A junction, a link, something that is no folder, or a folder of
  // somebody else's: nothing is done through it or to it; it goes aside as
  // it is (a move renames a link, not its target) and the service gets a
  // folder of its own.
  if (link || v.someoneElses) {
    auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    out.movedTo = base::format("%s.чужая-%d", dir, stamp);
    if (!MoveFileExW(path.c_str(), win::widen(out.movedTo).c_str(), 0))
      return {SecuredDir{}, callError("MoveFileEx", GetLastError())};
    if (!CreateDirectoryW(path.c_str(), &sa)) return {out, callError("CreateDirectory", GetLastError())};
    return {out, {}};
  }
  if (!v.open) return {out, {}};
  if (auto err = applyLists(path, folderSd.val.get(), fileSd.val.get())) return {out, err};
  out.mended = true;
  return {out, {}};
}

void restrictSecretFiles(const std::string& dir, const std::vector<std::string>& names) {
  auto fileSd = descriptor(kFileSddl);
  if (!fileSd.ok()) return;
  for (const std::string& name : names) {
    HandlePtr h = openOwnNode(win::widen(joinPath(dir, name)), READ_CONTROL | WRITE_DAC | WRITE_OWNER |
                                                                   FILE_READ_ATTRIBUTES);
    if (h.get() == INVALID_HANDLE_VALUE) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      continue;
    // Best effort: a file that keeps its lists is still inside the folder
    // whose own lists were set first.
    (void)setList(h.get(), fileSd.val.get());
  }
}

std::string serviceFolderAccess() { return win::narrow(kFolderSddl); }
std::string serviceFileAccess() { return win::narrow(kFileSddl); }

}  // namespace nerio::platform
