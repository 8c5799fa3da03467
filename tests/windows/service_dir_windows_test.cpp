// The service's folder on Windows: made with its own protected access
// list, and taken back when a user made it first or dropped a file in.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <string>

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

// What the folder must carry, in the order the system writes it back.
const std::wstring kWanted = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Wine keeps no owner or access list of a file's own: it shows one made
// from the Unix owner and mode bits, and drops what is set. There only the
// refusals can be seen.
bool listsAreKept(const Security& made) { return made.sddl.rfind(L"O:BA", 0) == 0; }

}  // namespace

TEST(ServiceDirWindows, AFreshFolderIsMadeWithItsOwnList) {
  testutil::TempDir root;
  std::string dir = root.path() + "\\ProgramData\\Nerio";
  auto r = platform::secureServiceDir(dir);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_FALSE(r.val);
  Security s = security(dir);
  if (!listsAreKept(s)) GTEST_SKIP() << "no access lists of their own here: " << platform::win::narrow(s.sddl);
  EXPECT_EQ(platform::win::narrow(s.sddl), platform::win::narrow(kWanted));
  EXPECT_TRUE(s.protectedList);
  auto again = platform::secureServiceDir(dir);
  ASSERT_TRUE(again.ok()) << again.err.str();
  EXPECT_FALSE(again.val) << "nothing to mend on the next start";
}

TEST(ServiceDirWindows, AFolderMadeByAUserIsTakenBackWithItsFiles) {
  testutil::TempDir root;
  ASSERT_TRUE(platform::secureServiceDir(root.path() + "\\probe").ok());
  if (!listsAreKept(security(root.path() + "\\probe"))) GTEST_SKIP() << "no access lists of their own here";
  std::string dir = root.path() + "\\Nerio";
  // A user got there first: everyone may change it, and his "core" is in it.
  PSECURITY_DESCRIPTOR open = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                   nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, open, FALSE};
  ASSERT_TRUE(CreateDirectoryW(platform::win::widen(dir).c_str(), &sa));
  LocalFree(open);
  testutil::writeAll(dir + "\\xray.exe", "MZ");

  auto r = platform::secureServiceDir(dir);
  ASSERT_TRUE(r.ok()) << r.err.str();
  EXPECT_TRUE(r.val);
  EXPECT_EQ(platform::win::narrow(security(dir).sddl), platform::win::narrow(kWanted));
  Security file = security(dir + "\\xray.exe");
  EXPECT_EQ(platform::win::narrow(file.sddl).find("WD"), std::string::npos) << platform::win::narrow(file.sddl);
  EXPECT_EQ(platform::win::narrow(file.sddl).rfind("O:BA", 0), 0u) << platform::win::narrow(file.sddl);
  auto again = platform::secureServiceDir(dir);
  ASSERT_TRUE(again.ok()) << again.err.str();
  EXPECT_FALSE(again.val);
}

TEST(ServiceDirWindows, AFileInItsPlaceIsRefused) {
  testutil::TempDir root;
  std::string file = root.path() + "\\Nerio";
  testutil::writeAll(file, "");
  auto r = platform::secureServiceDir(file);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.str().find("не папка"), std::string::npos) << r.err.str();
}
