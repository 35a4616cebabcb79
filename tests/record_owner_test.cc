// The running system's answer to who owns a record or a folder, and
// whether it may be removed: Platform::IsTrustedOwner,
// Platform::IsTrustedFolderOwner and Platform::MayRemove on real files.
#include <gtest/gtest.h>

#include <string>

#include "common/os/platform.h"
#include "tests/test_folder.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::File;
using platform::Platform;

// Whether the running system trusts the owner of `name` in `folder`, and
// who that is.
struct Answer {
  bool trusted = false;
  std::string owner;
};

// Opens the file without following a link and asks about the open handle, passing the folder too
// because its owner can make a file trusted. EXPECT does not leave the function, so a failed open
// returns by hand with the default answer: untrusted, with no owner name.
Answer AskAbout(const TestFolder& folder, const std::string& name) {
  Platform& os = platform::OperatingSystem();
  File file(&os);
  Answer answer;
  Status status = os.OpenForReading(folder.Path(name), /*follow=*/false, file.out());
  EXPECT_TRUE(status.ok()) << status.ToString();
  if (!status.ok()) return answer;
  status = os.IsTrustedOwner(file.get(), folder.path(), &answer.trusted, &answer.owner);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return answer;
}

// Asks by path, with no handle to open. The path is that of the folder or link itself, not of the
// folder around it.
Answer AskAboutFolder(const TestFolder& folder, const std::string& name) {
  Answer answer;
  Status status =
      platform::OperatingSystem().IsTrustedFolderOwner(folder.Path(name), &answer.trusted,
                                                       &answer.owner);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return answer;
}

// The account that runs the test makes both the file and the subfolder, so both must be trusted.
TEST(RecordOwnerTest, OwnFileIsTrustedAndRemovable) {
  TestFolder folder;
  folder.Write("Sorvane.undo", "x");
  const Answer answer = AskAbout(folder, "Sorvane.undo");
  EXPECT_TRUE(answer.trusted) << answer.owner;
  EXPECT_FALSE(answer.owner.empty());
  ASSERT_TRUE(platform::OperatingSystem().CreateFolder(folder.Path("Old_CProxies")).ok());
  const Answer archive = AskAboutFolder(folder, "Old_CProxies");
  EXPECT_TRUE(archive.trusted) << archive.owner;
  // Starts false, so the test passes only if MayRemove sets it.
  bool allowed = false;
  Status status = platform::OperatingSystem().MayRemove(folder.Path("Sorvane.undo"), &allowed);
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_TRUE(allowed);
}

#ifdef _WIN32

// Gives `path` the owner `sid`; false where the system does not let us.
bool SetOwner(const std::string& path, PSID sid) {
  // The call returns an error code, not a BOOL, hence the comparison. Only the owner flag is
  // given, so the null group and access lists are ignored and the existing ones stay.
  return SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION, sid, nullptr, nullptr,
                               nullptr) == ERROR_SUCCESS;
}

TEST(RecordOwnerTest, FileOfAnotherAccountIsTrustedOnlyAsTheFolderOwnerOrAdministrators) {
  // The Users group stands for another account; the Administrators group
  // is the administrator.
  BYTE users[SECURITY_MAX_SID_SIZE];
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
  // CreateWellKnownSid overwrites size with the length of the SID it wrote, so it must hold the
  // buffer's size again before the second call.
  size = sizeof administrators;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size));
  TestFolder folder;
  folder.Write("Sorvane.undo", "x");
  if (!SetOwner(folder.Path("Sorvane.undo"), users)) {
    GTEST_SKIP() << "this system does not let a file be given to another owner";
  }
  Answer answer = AskAbout(folder, "Sorvane.undo");
  // S-1-5-32-545 is the SID of Users. A trusted answer naming another owner means the change was
  // accepted but not kept, so the checks below could prove nothing; an untrusted answer goes on to
  // them.
  if (answer.trusted && answer.owner != "S-1-5-32-545") {
    GTEST_SKIP() << "this system keeps no owners (" << answer.owner << ")";
  }
  EXPECT_FALSE(answer.trusted);
  EXPECT_EQ(answer.owner, "S-1-5-32-545");

  ASSERT_TRUE(SetOwner(folder.path(), users));
  EXPECT_TRUE(AskAbout(folder, "Sorvane.undo").trusted);  // the folder's owner

  ASSERT_TRUE(SetOwner(folder.path(), administrators));
  ASSERT_TRUE(SetOwner(folder.Path("Sorvane.undo"), administrators));
  EXPECT_TRUE(AskAbout(folder, "Sorvane.undo").trusted);
}

#else

TEST(RecordOwnerTest, FileOfAnotherAccountIsTrustedOnlyAsTheFolderOwnerOrRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files away";
  constexpr uid_t kOther = 65534;
  TestFolder folder;
  folder.Write("Sorvane.undo", "x");
  ASSERT_EQ(chown(folder.Path("Sorvane.undo").c_str(), kOther, kOther), 0);
  Answer answer = AskAbout(folder, "Sorvane.undo");
  EXPECT_FALSE(answer.trusted);
  EXPECT_EQ(answer.owner, "uid 65534");

  // Only the folder changes hands here, so the file's switch from untrusted to trusted comes from
  // the matching owner.
  ASSERT_EQ(chown(folder.path().c_str(), kOther, kOther), 0);
  EXPECT_TRUE(AskAbout(folder, "Sorvane.undo").trusted);  // the folder's owner
}

TEST(RecordOwnerTest, FolderOrLinkOfAnotherAccountIsTrustedOnlyAsTheFolderOwnerOrRoot) {
  // A link is asked for its own owner, not for root's folder it leads to.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give files away";
  constexpr uid_t kOther = 65534;
  TestFolder folder;
  ASSERT_EQ(mkdir(folder.Path("theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.Path("theirs").c_str(), kOther, kOther), 0);
  ASSERT_EQ(mkdir(folder.Path("roots").c_str(), 0755), 0);
  ASSERT_EQ(symlink(folder.Path("roots").c_str(), folder.Path("link").c_str()), 0);
  // lchown changes the link itself. chown would follow it and give away "roots", which must stay
  // root's so that the link's answer can differ from its target's.
  ASSERT_EQ(lchown(folder.Path("link").c_str(), kOther, kOther), 0);
  EXPECT_TRUE(AskAboutFolder(folder, "roots").trusted);
  for (const char* name : {"theirs", "link"}) {
    SCOPED_TRACE(name);
    const Answer answer = AskAboutFolder(folder, name);
    EXPECT_FALSE(answer.trusted);
    EXPECT_EQ(answer.owner, "uid 65534");
  }
  ASSERT_EQ(chown(folder.path().c_str(), kOther, kOther), 0);
  EXPECT_TRUE(AskAboutFolder(folder, "theirs").trusted);  // the folder's owner
}

// In a folder that belongs to uid 65534, CreateExclusive and CreateFolder called by root must both
// give what they make to the folder's uid and gid.
TEST(RecordOwnerTest, FileCreatedByRootInAUsersFolderIsTheUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOther = 65534;
  TestFolder folder;
  ASSERT_EQ(chown(folder.path().c_str(), kOther, kOther), 0);
  Platform& os = platform::OperatingSystem();
  for (const char* name : {"record", "folder"}) {
    SCOPED_TRACE(name);
    const std::string path = folder.Path(name);
    if (std::string(name) == "record") {
      File file(&os);
      ASSERT_TRUE(os.CreateExclusive(path, /*shared=*/false, file.out()).ok());
      ASSERT_TRUE(file.Close().ok());
    } else {
      ASSERT_TRUE(os.CreateFolder(path).ok());
    }
    struct stat made;
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kOther);
    EXPECT_EQ(made.st_gid, kOther);
  }
  // The ids are root's again afterwards.
  File file(&os);
  // Made in the parent folder, since a file inside the test folder is given to uid 65534 and could
  // not show which ids the process has now.
  ASSERT_TRUE(os.CreateExclusive(platform::JoinPath(platform::ParentOf(folder.path()), "mine"),
                                 false, file.out())
                  .ok());
  platform::FileInfo info;
  ASSERT_TRUE(os.StatHandle(file.get(), &info).ok());
  EXPECT_EQ(info.owner, 0u);
}

#endif

}  // namespace
