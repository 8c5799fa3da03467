// The service's folder on Windows: the access lists it and its files get,
// read back through the system's own parser of them; the folder made with
// its own list, taken back when a user made it first or dropped a file in,
// and moved aside untouched when something else stands in its place.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/files.h"
#include "platform/service_dir.h"
#include "platform/windows/wide.h"
#include "testutil/testutil.h"

using namespace nerio;

namespace {

struct Security {
  std::wstring sddl;  // owner and access list, as the system writes them
  bool protectedList = false;
};

Security security(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  Security out;
  DWORD rc = GetNamedSecurityInfoW(platform::win::widen(path).c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                   nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (rc != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out.sddl = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Wine keeps no owner or access list of a file's own: it shows one made
// from the Unix owner and mode bits, and drops what is set. There only the
// refusals can be seen.
bool listsAreKept(const Security& made) { return made.sddl.rfind(L"O:BA", 0) == 0; }

// The accounts the lists are about, by their SDDL abbreviations.
const std::map<std::string, WELL_KNOWN_SID_TYPE> kTrustees = {
    {"SY", WinLocalSystemSid},       {"BA", WinBuiltinAdministratorsSid}, {"BU", WinBuiltinUsersSid},
    {"AU", WinAuthenticatedUserSid}, {"IU", WinInteractiveSid},           {"WD", WinWorldSid},
    {"CO", WinCreatorOwnerSid}};

std::string trustee(PSID sid) {
  for (const auto& [name, type] : kTrustees)
    if (IsWellKnownSid(sid, type)) return name;
  LPWSTR text = nullptr;
  std::string out = "?";
  if (ConvertSidToStringSidW(sid, &text)) {
    out = platform::win::narrow(text);
    LocalFree(text);
  }
  return out;
}

// A list as the system reads it from its text.
struct Parsed {
  bool ok = false;
  std::string owner;
  bool protectedList = false;
  int denials = 0;
  // Per account: what is allowed on the object itself, and what an object
  // made inside it (a file, a folder) is handed down.
  std::map<std::string, ACCESS_MASK> own, toFiles, toFolders;
};

Parsed parse(const std::string& sddl) {
  Parsed p;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(platform::win::widen(sddl).c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return p;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  p.protectedList = (control & SE_DACL_PROTECTED) != 0;
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted) && owner) p.owner = trustee(owner);
  PACL dacl = nullptr;
  if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl) {
    p.ok = true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        ++p.denials;
        continue;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      std::string who = trustee(&allowed->SidStart);
      if (!(header->AceFlags & INHERIT_ONLY_ACE)) p.own[who] |= allowed->Mask;
      if (header->AceFlags & OBJECT_INHERIT_ACE) p.toFiles[who] |= allowed->Mask;
      if (header->AceFlags & CONTAINER_INHERIT_ACE) p.toFolders[who] |= allowed->Mask;
    }
  }
  LocalFree(sd);
  return p;
}

// What lets a holder change an object, or who may.
constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                               FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

enum class Access { kNone, kList, kFull };

const char* name(Access a) {
  switch (a) {
    case Access::kNone: return "none";
    case Access::kList: return "list";
    case Access::kFull: return "full";
  }
  return "some other mix";
}

// kList: sees the folder's names and attributes, changes nothing.
Access classify(ACCESS_MASK m) {
  if (m == 0) return Access::kNone;
  if (m == FILE_ALL_ACCESS) return Access::kFull;
  if ((m & kWrite) == 0 && (m & FILE_LIST_DIRECTORY)) return Access::kList;
  return static_cast<Access>(-1);
}

Access of(const std::map<std::string, ACCESS_MASK>& list, const std::string& who) {
  auto it = list.find(who);
  return classify(it == list.end() ? 0 : it->second);
}

}  // namespace

// The texts the platform layer hands the system, read back the system's way:
// the record, the journal and the report queue (the account's key and
// session) are for the system account and the administrators alone; users
// may list the folder and change nothing in it; nothing comes from above.
TEST(ServiceDirAccess, TheListsGiveUsersNothingButTheFoldersNames) {
  Parsed folder = parse(platform::serviceFolderAccess());
  Parsed file = parse(platform::serviceFileAccess());
  ASSERT_TRUE(folder.ok) << platform::serviceFolderAccess();
  ASSERT_TRUE(file.ok) << platform::serviceFileAccess();
  for (const Parsed* p : {&folder, &file}) {
    EXPECT_EQ(p->owner, "BA") << "owned by the administrators";
    EXPECT_TRUE(p->protectedList) << "the parent's entries stay out";
    EXPECT_EQ(p->denials, 0) << "no entry but allowing ones";
  }
  struct Row {
    const char* what;
    const std::map<std::string, ACCESS_MASK>& list;
    Access system, admins, users;
  };
  const Row rows[] = {
      {"the folder", folder.own, Access::kFull, Access::kFull, Access::kList},
      {"a file made inside", folder.toFiles, Access::kFull, Access::kFull, Access::kNone},
      {"a folder made inside", folder.toFolders, Access::kFull, Access::kFull, Access::kNone},
      {"a file given its own list", file.own, Access::kFull, Access::kFull, Access::kNone},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(name(of(r.list, "SY")), name(r.system));
    EXPECT_EQ(name(of(r.list, "BA")), name(r.admins));
    EXPECT_EQ(name(of(r.list, "BU")), name(r.users));
    for (const auto& [who, mask] : r.list) {
      if (who == "SY" || who == "BA" || who == "BU") continue;
      ADD_FAILURE() << who << " is given " << std::hex << mask;
    }
  }
}

TEST(ServiceDirWindows, AFreshFolderIsMadeWithItsOwnList) {
  testutil::TempDir root;
  std::string dir = root.path() + "\\ProgramData\\Nerio";
  auto r = platform::secureServiceDir(dir);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_FALSE(r.val.mended);
  EXPECT_EQ(r.val.movedTo, "");
  Security s = security(dir);
  if (!listsAreKept(s)) GTEST_SKIP() << "no access lists of their own here: " << platform::win::narrow(s.sddl);
  EXPECT_EQ(parse(platform::win::narrow(s.sddl)).own, parse(platform::serviceFolderAccess()).own)
      << platform::win::narrow(s.sddl);
  EXPECT_TRUE(s.protectedList);
  auto again = platform::secureServiceDir(dir);
  ASSERT_TRUE(again.ok()) << again.err.str();
  EXPECT_FALSE(again.val.mended) << "nothing to mend on the next start";
  EXPECT_EQ(again.val.movedTo, "");
}

TEST(ServiceDirWindows, AFolderMadeByAnAdministratorWithAnOpenListIsTakenBackWithItsFiles) {
  testutil::TempDir root;
  ASSERT_TRUE(platform::secureServiceDir(root.path() + "\\probe").ok());
  if (!listsAreKept(security(root.path() + "\\probe"))) GTEST_SKIP() << "no access lists of their own here";
  std::string dir = root.path() + "\\Nerio";
  // Somebody got there first: everyone may change it, and a "core" is in it.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, open, FALSE};
  ASSERT_TRUE(CreateDirectoryW(platform::win::widen(dir).c_str(), &sa));
  LocalFree(open);
  testutil::writeAll(dir + "\\xray.exe", "MZ");

  auto r = platform::secureServiceDir(dir);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_TRUE(r.val.mended);
  EXPECT_EQ(r.val.movedTo, "");
  EXPECT_EQ(parse(platform::win::narrow(security(dir).sddl)).own, parse(platform::serviceFolderAccess()).own);
  Security file = security(dir + "\\xray.exe");
  EXPECT_EQ(parse(platform::win::narrow(file.sddl)).own, parse(platform::serviceFileAccess()).own)
      << platform::win::narrow(file.sddl);
  auto again = platform::secureServiceDir(dir);
  ASSERT_TRUE(again.ok()) << again.err.str();
  EXPECT_FALSE(again.val.mended);
}

// The folder the service made on an earlier start is its own: it stays, and
// what it holds (the record, the core) with it. Wine names the one Unix
// user as every file's owner, the service's account among them.
TEST(ServiceDirWindows, ItsOwnFolderStaysWithWhatItHolds) {
  testutil::TempDir root;
  std::string dir = root.path() + "\\Nerio";
  ASSERT_TRUE(platform::secureServiceDir(dir).ok());
  testutil::writeAll(dir + "\\state.json", "{}");
  for (int start = 0; start < 2; ++start) {
    auto r = platform::secureServiceDir(dir);
    ASSERT_TRUE(r.ok()) << r.err.str();
    EXPECT_EQ(r.val.movedTo, "");
    EXPECT_FALSE(r.val.mended);
    EXPECT_EQ(testutil::readAll(dir + "\\state.json"), "{}");
  }
}

// A file where the folder should be (a user's trap, or a leftover) is
// never written through nor removed: it goes aside as it is.
TEST(ServiceDirWindows, AFileInItsPlaceIsMovedAsideUntouched) {
  testutil::TempDir root;
  std::string dir = root.path() + "\\Nerio";
  testutil::writeAll(dir, "не папка");
  auto r = platform::secureServiceDir(dir);
  ASSERT_TRUE(r.ok()) << r.err.str();
  ASSERT_NE(r.val.movedTo, "");
  EXPECT_EQ(platform::dirName(r.val.movedTo), root.path()) << r.val.movedTo;
  EXPECT_EQ(testutil::readAll(r.val.movedTo), "не папка");
  EXPECT_TRUE(platform::dirExists(dir)) << "a fresh folder in its place";
  EXPECT_FALSE(r.val.mended);
}
