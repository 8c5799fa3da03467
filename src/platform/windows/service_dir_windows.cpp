// The service's folder on Windows: a protected access list of its own,
// owned by the administrators.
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
// administrators, read and execute for users, handed down to everything
// made inside; "P" keeps the parent's entries out.
constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Rights that let a holder change what the folder holds or who may.
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

base::Error callError(const char* call, DWORD code) {
  return base::Error::New(base::format("%s: %s (%d)", call, win::errorText(code), static_cast<int>(code)));
}

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

bool isAdministration(PSID sid) {
  return isWellKnown(sid, WinLocalSystemSid) || isWellKnown(sid, WinBuiltinAdministratorsSid);
}

// Whether the folder's owner or access list lets anyone but the system
// and the administrators change it.
base::Result<bool> foreign(const std::wstring& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return {false, callError("GetNamedSecurityInfo", rc)};
  LocalPtr keep(sd);
  if (!owner || !isAdministration(owner)) return {true, {}};
  // No list at all grants everyone everything.
  if (!dacl) return {true, {}};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return {false, callError("GetAce", GetLastError())};
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kWriteRights) != 0 && !isAdministration(sid)) return {true, {}};
  }
  return {false, {}};
}

// Sets the folder's owner and list on `path`, and on everything inside a
// folder: a file that a user dropped in keeps that user as its owner, who
// could otherwise give the rights back to himself.
base::Error applyList(const std::wstring& path, PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return callError("SetNamedSecurityInfo", rc);
  DWORD attrs = GetFileAttributesW(path.c_str());
  // A link or junction is not followed: what it points to is not ours.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return {};
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return {};
  base::Error err;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    err = applyList(path + L"\\" + name, sd);
  } while (!err && FindNextFileW(h, &found));
  FindClose(h);
  return err;
}

}  // namespace

base::Result<bool> secureServiceDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &sd, nullptr))
    return {false, callError("ConvertStringSecurityDescriptorToSecurityDescriptor", GetLastError())};
  LocalPtr keep(sd);
  std::wstring path = win::widen(dir);
  if (auto err = mkdirAll(dirName(dir))) return {false, err};
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // Made with its list in one step, so there is no moment when it has the
  // parent's.
  if (CreateDirectoryW(path.c_str(), &sa)) return {false, {}};
  DWORD made = GetLastError();
  if (made != ERROR_ALREADY_EXISTS) return {false, callError("CreateDirectory", made)};
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return {false, base::Error::New(dir + ": не папка")};
  auto f = foreign(path);
  if (!f.ok()) return {false, f.err};
  if (!f.val) return {false, {}};
  if (auto err = applyList(path, sd)) return {false, err};
  return {true, {}};
}

}  // namespace nerio::platform
