// The folder as a shared place, with the built programs and real files:
// a checker still writing, other users' links, records and pipes, and a
// memory limit. Nothing outside the folder may change, and no entry may be
// lost or doubled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/durable/checksum.h"
#include "common/durable/record_file.h"
#include "common/durable/run_journal.h"
#include "common/os/platform.h"
#include "common/run/program.h"
#include "tests/model.h"
#include "tests/test_folder.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

const char* const kCategories[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                   "Denied_Socks.txt"};

bool IsRoot() { return geteuid() == 0; }

size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A file outside the folder, whose bytes, owner and mode must not change.
class Decoy {
 public:
  Decoy() {
    place_.Write("private.txt", "secret:1\r\n");
    chmod(place_.Path("private.txt").c_str(), 0600);
    stat(place_.Path("private.txt").c_str(), &before_);
  }
  std::string path() const { return place_.Path("private.txt"); }
  std::string folder() const { return place_.path(); }
  void ExpectUntouched() const {
    EXPECT_EQ(place_.Read("private.txt"), "secret:1\r\n");
    EXPECT_EQ(place_.List(), std::vector<std::string>{"private.txt"});
    struct stat now;
    ASSERT_EQ(stat(path().c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, before_.st_uid);
    EXPECT_EQ(now.st_mode, before_.st_mode);
  }

 private:
  TestFolder place_;
  struct stat before_;
};

// A link at `name` in `folder` to `target`, owned by another user.
void PlantLink(const TestFolder& folder, const std::string& name, const std::string& target) {
  ASSERT_EQ(symlink(target.c_str(), folder.Path(name).c_str()), 0);
  ASSERT_EQ(lchown(folder.Path(name).c_str(), kOtherUser, kOtherUser), 0);
}

RunResult Chain(const TestFolder& folder) {
  RunOptions chain;
  chain.wait_for_started = true;
  return RunProgram(folder.Path(kSorterProgram), chain);
}

TEST(SharedFolderTest, OtherUsersLinksAreNotFollowed) {
  if (!IsRoot()) GTEST_SKIP() << "needs root, to give a link to another user";
  const struct {
    const char* name;      // what the other user links
    bool run_fails;        // the run refuses (else the name counts as absent)
  } cases[] = {
      {"HTTP.txt", true}, {"Denied_Socks.txt", true}, {"CProxies.txt", false},
      {"Old_CProxies", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoy decoy;
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    const std::string name = c.name;
    PlantLink(folder, name, name == "Old_CProxies" ? decoy.folder() : decoy.path());
    if (name != "CProxies.txt") folder.Write("CProxies.txt", "chosen:1~*\r\nchosen:2x\r\n");
    RunResult result = Chain(folder);
    EXPECT_EQ(result.exit_code != 0, c.run_fails) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(name), std::string::npos) << result.stderr_text;
    EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
    decoy.ExpectUntouched();
    if (c.run_fails) {
      EXPECT_EQ(folder.Read("CProxies.txt"), "chosen:1~*\r\nchosen:2x\r\n");
      for (const char* category : kCategories) {
        if (category != name) {
          EXPECT_FALSE(folder.Exists(category)) << category;
        }
      }
    } else {
      EXPECT_FALSE(folder.Exists("BattleNet.txt"));  // nothing of the private file
    }
    // Mellick over the same link leaves it alone too.
    RunResult pass = RunProgram(folder.Path(kDeduplicatorProgram));
    EXPECT_EQ(pass.exit_code, 0) << pass.stderr_text;
    decoy.ExpectUntouched();
  }
}

// A record of root's that names the decoy's identity, at the record's
// name beside HTTP.txt: what another account gets when it renames a file
// of root's holding such text (it can make root write one: it is lines of
// a list) in a folder it may write to.
void PlantRecordForTheDecoy(const TestFolder& folder, const std::string& record,
                            const Decoy& decoy) {
  platform::Platform& os = platform::OperatingSystem();
  struct stat target;
  ASSERT_EQ(stat(decoy.path().c_str(), &target), 0);
  const std::string identity =
      std::to_string(target.st_dev) + " " + std::to_string(target.st_ino);
  Status written;
  if (record == "Sorvane.undo") {
    // "Cut HTTP.txt back to nothing."
    RunJournal journal;
    journal.archive_copy = "CP_planted.txt";
    JournalEntry entry;
    entry.name = "HTTP.txt";
    entry.device = target.st_dev;
    entry.inode = target.st_ino;
    entry.length = 0;
    journal.files.push_back(entry);
    written = WriteJournal(os, folder.path(), journal);
  } else {
    // "HTTP.txt's end from offset 0 was planted:1, and is to be x."
    written = WriteRecordFile(os, folder.Path(record), /*shared=*/false, "Mellick tail record 2",
                              identity + " 0 11 1\nplanted:1\r\nx");
  }
  ASSERT_TRUE(written.ok()) << written.ToString();
}

TEST(SharedFolderTest, RecoveryFollowsNoOtherUsersLink) {
  // A record made to order names a file outside the folder, and another
  // user links the list's name to it. The recovery of either program
  // opens the list as every other step does: the link is not followed and
  // the file outside is not touched. A tail record, which names no file at
  // the list's name, goes with a warning. The sorter's record stops the
  // run with one line and stays: such a link may as well lead to the list
  // its run appended to, which only the link's owner may cut back.
  if (!IsRoot()) GTEST_SKIP() << "needs root, to give a link to another user";
  for (const char* record : {"Sorvane.undo", "HTTP.txt.tail-undo"}) {
    for (const char* program : {kSorterProgram, kDeduplicatorProgram}) {
      SCOPED_TRACE(std::string(record) + ", " + program);
      const bool undo_record = std::string(record) == "Sorvane.undo";
      Decoy decoy;
      TestFolder folder;
      folder.InstallSorter();
      folder.InstallDeduplicator();
      PlantLink(folder, "HTTP.txt", decoy.path());
      PlantRecordForTheDecoy(folder, record, decoy);
      RunResult result = RunProgram(folder.Path(program));
      EXPECT_EQ(result.exit_code, undo_record ? 1 : 0) << result.stderr_text;
      decoy.ExpectUntouched();
      EXPECT_EQ(folder.Exists(record), undo_record);
      const std::string line =
          undo_record
              ? ": cannot put back " + folder.Path("HTTP.txt") +
                    ": it is a link that belongs to another user, which this account does not "
                    "follow; nothing was put back, and Sorvane.undo stays for a run as the "
                    "link's owner to finish\n"
              : "warning: removed " + folder.Path(record) + ": " + folder.Path("HTTP.txt") +
                    " is a link that belongs to another user, not the file it was made for\n";
      EXPECT_NE(result.stderr_text.find(line), std::string::npos) << result.stderr_text;
      if (undo_record) {
        EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
      }
      struct stat link;
      ASSERT_EQ(lstat(folder.Path("HTTP.txt").c_str(), &link), 0);
      EXPECT_TRUE(S_ISLNK(link.st_mode));
    }
  }
}

TEST(SharedFolderTest, OwnLinkToAnotherFolderStillWorks) {
  TestFolder elsewhere;
  elsewhere.Write("http.txt", "old:1\r\n");
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallDeduplicator();
  ASSERT_EQ(symlink(elsewhere.Path("http.txt").c_str(), folder.Path("HTTP.txt").c_str()), 0);
  folder.Write("CProxies.txt", "new:2~*\r\nOLD:1~*\r\n");
  RunResult result = Chain(folder);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(elsewhere.Read("http.txt"), "old:1\r\nnew:2\r\n\r\n");
  EXPECT_EQ(elsewhere.List(), std::vector<std::string>{"http.txt"});
}

// Plants a pipe, a link to the decoy or (as root) a file of another user's
// at `name`.
void Plant(const TestFolder& folder, const std::string& name, const std::string& kind,
           const std::string& contents, const Decoy& decoy) {
  const std::string path = folder.Path(name);
  if (kind == "pipe") {
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  } else if (kind == "link") {
    ASSERT_EQ(symlink(decoy.path().c_str(), path.c_str()), 0);
  } else {
    folder.Write(name, contents);
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
  }
}

const char* const kPlantedKinds[] = {"pipe", "link", "other user's file"};

TEST(SharedFolderTest, PlantedTemporariesAndPipesAreNeitherFollowedNorWaitedFor) {
  // At every temporary name of the programs': a pipe, a link to a file
  // outside, and (as root) a file of another user's. Every name is made
  // afresh and never followed, so nothing redirects a write, and the chain
  // gives what it gives in a clean folder.
  const char* const kTemporaries[] = {"HTTP.txt.rewrite-tmp", "BattleNet.txt.rewrite-tmp",
                                      "IPBanned.txt.rewrite-tmp", "Denied_Socks.txt.rewrite-tmp",
                                      "Old_CProxies/partial-copy.tmp"};
  for (const char* kind : kPlantedKinds) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "other user's file" && !IsRoot()) continue;
    Decoy decoy;
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    mkdir(folder.Path("Old_CProxies").c_str(), 0777);
    model::Files files = {{"CProxies.txt", "a~*\r\nb\r\nc*\r\ndx\r\nB\r\n"},
                          {"HTTP.txt", "old h\r\n"},
                          {"BattleNet.txt", "old b\r\nb\r\n"},
                          {"IPBanned.txt", ""}};
    for (const auto& [name, contents] : files) folder.Write(name, contents);
    for (const char* name : kTemporaries) Plant(folder, name, kind, "planted\r\n", decoy);
    RunResult result = Chain(folder);
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    // The temporary names go without a word.
    EXPECT_EQ(result.stderr_text, "");
    model::SorterRun(&files);
    model::DeduplicatorPass(&files);
    for (const char* category : kCategories) {
      EXPECT_EQ(folder.Read(category), files[category]) << category;
    }
    decoy.ExpectUntouched();
    EXPECT_EQ(folder.List(),
              (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt", "HTTP.txt",
                                        "IPBanned.txt", kDeduplicatorProgram, "Old_CProxies",
                                        kSorterProgram}));
    const std::vector<std::string> copies = folder.List("Old_CProxies");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(folder.Read("Old_CProxies/" + copies[0]), files["archive"]);
  }
}

TEST(SharedFolderTest, PlantedRecordStopsTheRunAndIsKept) {
  // At a record's name: a pipe, a link, or (as root) a record of another
  // user's saying "cut the files back". None is acted on, followed, waited
  // for or removed: each run stops with one line naming it, and changes
  // nothing.
  const std::string planted_record =
      "Sorvane undo record 1\narchive CP_x.txt\nincoming 1 2 3 4\ncreate HTTP.txt\n"
      "append BattleNet.txt 1 2 0\nend\n";
  for (const char* record : {"Sorvane.undo", "HTTP.txt.tail-undo"}) {
    for (const char* kind : kPlantedKinds) {
      SCOPED_TRACE(std::string(record) + ", " + kind);
      if (std::string(kind) == "other user's file" && !IsRoot()) continue;
      Decoy decoy;
      TestFolder folder;
      folder.InstallSorter();
      folder.InstallDeduplicator();
      const model::Files files = {{"CProxies.txt", "a~*\r\nb\r\nc*\r\n"},
                                  {"HTTP.txt", "old h\r\n"},
                                  {"BattleNet.txt", "old b\r\n"}};
      for (const auto& [name, contents] : files) folder.Write(name, contents);
      Plant(folder, record, kind, planted_record, decoy);
      const std::vector<std::string> names = folder.List();
      for (const char* program : {kSorterProgram, kDeduplicatorProgram}) {
        RunResult result = RunProgram(folder.Path(program));
        EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
        EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(folder.Path(record) + ": "), std::string::npos)
            << result.stderr_text;
        EXPECT_NE(result.stderr_text.find("left as it is"), std::string::npos)
            << result.stderr_text;
      }
      for (const auto& [name, contents] : files) EXPECT_EQ(folder.Read(name), contents) << name;
      EXPECT_EQ(folder.List(), names);
      struct stat planted;
      ASSERT_EQ(lstat(folder.Path(record).c_str(), &planted), 0);
      decoy.ExpectUntouched();
    }
  }
}

TEST(SharedFolderTest, PlantedTakenListKeepsLinesLeftInTheArchiveCopy) {
  // A run archived its list by a rename and stopped before it took the
  // lines a checker wrote to the list's file since: they are in the archive
  // copy alone, and the record says so. Then something is planted at the
  // taken name. What no run leaves there goes, and the lines are sorted; a
  // file there, which may be a list, stops the run with one line, and it
  // stays, with the record and the lines.
  struct Case {
    const char* kind;
    bool removed;
  };
  const Case cases[] = {
      {"pipe", true}, {"other user's link", true}, {"link", false}, {"other user's file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (std::string(c.kind).rfind("other user's", 0) == 0 && !IsRoot()) continue;
    Decoy decoy;
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    folder.Write("BattleNet.txt", "a\r\n\r\n");
    ASSERT_EQ(mkdir(folder.Path("Old_CProxies").c_str(), 0755), 0);
    folder.Write("Old_CProxies/CP_x.txt", "a\r\n");
    struct stat copy;
    ASSERT_EQ(stat(folder.Path("Old_CProxies/CP_x.txt").c_str(), &copy), 0);
    RunJournal journal;
    journal.archive_copy = "CP_x.txt";
    journal.incoming.device = copy.st_dev;
    journal.incoming.inode = copy.st_ino;
    journal.incoming.size = 3;
    journal.incoming_check = Crc32c("a\r\n");
    journal.checked = true;
    const Status written = WriteJournal(platform::OperatingSystem(), folder.path(), journal);
    ASSERT_TRUE(written.ok()) << written.ToString();
    folder.Write("Old_CProxies/CP_x.txt", "a\r\nb\r\n");
    if (std::string(c.kind) == "other user's link") {
      PlantLink(folder, "CProxies.txt.sorting", decoy.path());
    } else {
      Plant(folder, "CProxies.txt.sorting", c.kind, "z\r\n", decoy);
    }
    RunResult result = Chain(folder);
    decoy.ExpectUntouched();
    EXPECT_EQ(folder.Read("Old_CProxies/CP_x.txt"), "a\r\nb\r\n");
    EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(folder.Path("CProxies.txt.sorting") + ": "),
              std::string::npos)
        << result.stderr_text;
    if (c.removed) {
      EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
      EXPECT_NE(result.stderr_text.find("not a list that a run took"), std::string::npos)
          << result.stderr_text;
      model::Files sorted = {{"BattleNet.txt", "a\r\n\r\nb\r\n\r\n"}};
      model::DeduplicatorPass(&sorted);
      EXPECT_EQ(folder.Read("BattleNet.txt"), sorted["BattleNet.txt"]);
      EXPECT_FALSE(folder.Exists("Sorvane.undo"));
      EXPECT_FALSE(folder.Exists("CProxies.txt.sorting"));
    } else {
      EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
      EXPECT_EQ(folder.Read("BattleNet.txt"), "a\r\n\r\n");
      EXPECT_TRUE(folder.Exists("Sorvane.undo"));
      struct stat planted;
      EXPECT_EQ(lstat(folder.Path("CProxies.txt.sorting").c_str(), &planted), 0);
    }
  }
}

// Whether the programs were built with a sanitizer, whose runtime makes
// system calls of its own (and so shifts the count of writes).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs the shell command line `command`; its exit status, or -1.
int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TwoAccountsTest, RunKilledInOneAccountIsFinishedByTheOther) {
  // The folder and its files belong to a user; the user and root take
  // turns. A run of one is killed at a write (Mellick in its tail rewrite,
  // after the cut; Sorvane after its first append), and the other's next
  // run acts on the record it left: the list gets its old end back, the
  // blocks are appended once.
  if (!IsRoot()) GTEST_SKIP() << "needs root, to run as another user";
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime makes write calls of its own";
  if (Shell("command -v setpriv >/dev/null && command -v strace >/dev/null") != 0) {
    GTEST_SKIP() << "needs setpriv and strace";
  }
  const std::string as_user = "setpriv --reuid=" + std::to_string(kOtherUser) +
                              " --regid=" + std::to_string(kOtherUser) + " --clear-groups ";
  std::string clean;
  for (int i = 0; i < 40; ++i) clean += "10.0.0." + std::to_string(i) + ":80\r\n";
  const std::string grown = clean + "\r\nnew:1\r\n10.0.0.3:80\r\nk~~\r\n\r\n";
  // The Nth write to `written` (any file when none): Mellick's first to
  // the list is its new end, once the record is made (by a thread of its
  // own) and the list cut; Sorvane's record comes first, its header and
  // body, then the blocks.
  struct Case {
    const char* program;
    const char* record;
    const char* written;
    int killed_at_write;
  };
  for (const Case& run : {Case{kDeduplicatorProgram, "HTTP.txt.tail-undo", "HTTP.txt", 1},
                          Case{kSorterProgram, "Sorvane.undo", nullptr, 4}}) {
    for (bool user_first : {true, false}) {
      SCOPED_TRACE(std::string(run.program) + (user_first ? ", user then root" : ", root then user"));
      TestFolder folder;
      const bool sorter = std::string(run.program) == kSorterProgram;
      model::Files files = {{"HTTP.txt", grown}};
      if (sorter) {
        folder.InstallSorter();
        folder.InstallIdleDeduplicator();
        files = {{"CProxies.txt", "a~*\r\nb\r\nc*\r\nd1x\r\n"},
                 {"HTTP.txt", "old h\r\n"},
                 {"BattleNet.txt", "old b\r\n"}};
      } else {
        folder.InstallDeduplicator();
      }
      for (const auto& [name, contents] : files) folder.Write(name, contents);
      ASSERT_EQ(chmod(platform::ParentOf(folder.path()).c_str(), 0755), 0);
      ASSERT_EQ(Shell("chown -R " + std::to_string(kOtherUser) + ":" +
                      std::to_string(kOtherUser) + " " + folder.path()),
                0);
      const std::string program = folder.Path(run.program);
      const std::string only = run.written == nullptr ? "" : "-P " + folder.Path(run.written) + " ";
      const int killed = Shell((user_first ? as_user : "") + "strace -f -o /dev/null " + only +
                               "-e trace=write -e inject=write:signal=SIGKILL:when=" +
                               std::to_string(run.killed_at_write) + " " + program +
                               " 2>/dev/null");
      ASSERT_NE(killed, 0);
      ASSERT_TRUE(folder.Exists(run.record));
      ASSERT_NE(folder.Read("HTTP.txt"), files["HTTP.txt"]);
      struct stat record;
      ASSERT_EQ(stat(folder.Path(run.record).c_str(), &record), 0);
      EXPECT_EQ(record.st_uid, kOtherUser);  // the folder's owner's, either way

      const std::string errors = folder.path() + "/../errors.txt";
      EXPECT_EQ(Shell((user_first ? "" : as_user) + program + " 2>" + errors), 0);
      if (sorter) {
        model::SorterRun(&files);
      } else {
        model::DeduplicatorPass(&files);
      }
      for (const auto& [name, contents] : files) {
        if (name != "archive") {
          EXPECT_EQ(folder.Read(name), contents) << name;
        }
      }
      EXPECT_FALSE(folder.Exists(run.record));
      EXPECT_FALSE(folder.Exists("CProxies.txt"));
      struct stat list;
      ASSERT_EQ(stat(folder.Path("HTTP.txt").c_str(), &list), 0);
      EXPECT_EQ(list.st_uid, kOtherUser);
    }
  }
}

TEST(SharedFolderTest, SorterWaitsForTheWriterThatStillHoldsTheList) {
  // Started while the checker still writes: it waits, and sorts the whole
  // list once the checker has closed it, 3 s later.
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallIdleDeduplicator();
  folder.Write("CProxies.txt", "a~*\r\nhalf");
  // (Not passed on to the sorter, which would then hold it open itself.)
  const int writer =
      open(folder.Path("CProxies.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread checker([writer] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    if (write(writer, "way~*\r\nb~*\r\n", 12) != 12) ADD_FAILURE() << "checker could not write";
    close(writer);
  });
  const auto start = std::chrono::steady_clock::now();
  RunResult result = RunProgram(folder.Path(kSorterProgram));
  const auto took = std::chrono::steady_clock::now() - start;
  checker.join();
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_EQ(folder.Read("HTTP.txt"), "a\r\nhalfway\r\nb\r\n\r\n");
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                     "HTTP.txt", "IPBanned.txt",
                                                     kDeduplicatorProgram, "Old_CProxies",
                                                     kSorterProgram}));
  const std::vector<std::string> copies = folder.List("Old_CProxies");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(folder.Read("Old_CProxies/" + copies[0]), "a~*\r\nhalfway~*\r\nb~*\r\n");
}

// Another program's lease on a file, as Samba holds one for each client
// that caches the file: a child process opens the file for reading, takes
// a lease of `type` (F_RDLCK or F_WRLCK) and, once an open that conflicts
// with it asks for it, gives it up and closes the file `delay` later, as
// Samba does once the client has written back what it cached.
class LeaseHolder {
 public:
  LeaseHolder(const std::string& path, int type, std::chrono::milliseconds delay) {
    int report[2];
    if (pipe(report) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      signal(SIGIO, SIG_IGN);  // the break is seen by looking at the lease
      const int fd = open(path.c_str(), O_RDONLY);
      const char ready = fd >= 0 && fcntl(fd, F_SETLEASE, type) == 0 ? 'r' : 'x';
      if (write(report[1], &ready, 1) != 1 || ready != 'r') _exit(1);
      const struct timespec tick = {0, 5 * 1000 * 1000};
      for (int i = 0; i < 4000 && fcntl(fd, F_GETLEASE) == type; ++i) nanosleep(&tick, nullptr);
      const char asked = fcntl(fd, F_GETLEASE) == type ? 'n' : 'b';
      const struct timespec wait = {static_cast<time_t>(delay.count() / 1000),
                                    static_cast<long>(delay.count() % 1000) * 1000 * 1000};
      nanosleep(&wait, nullptr);
      fcntl(fd, F_SETLEASE, F_UNLCK);
      close(fd);
      _exit(write(report[1], &asked, 1) == 1 ? 0 : 1);
    }
    close(report[1]);
    report_ = report[0];
    char ready = 0;
    held_ = pid_ > 0 && read(report_, &ready, 1) == 1 && ready == 'r';
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitForChild(pid_);
    }
    if (report_ >= 0) close(report_);
  }
  bool held() const { return held_; }
  // Waits until the lease is given up: true when an open asked for it.
  bool AskedToGiveUp() {
    char asked = 0;
    const bool got = read(report_, &asked, 1) == 1;
    if (pid_ > 0) WaitForChild(pid_);
    pid_ = -1;
    return got && asked == 'b';
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  bool held_ = false;
};

TEST(SharedFolderTest, AnotherProgramsLeaseIsWaitedForUntilItIsGivenUp) {
  // A lease on the incoming list or on a category file (Samba's, for a
  // client that has the file open) makes an open fail at once; that open
  // asks the holder to give it up, which it does a little later. The run
  // waits for that and does all its work. A lease still held after the
  // wait puts the pass off, with nothing changed, for a later run.
  const struct {
    const char* program;
    const char* file;
    int type;
    std::chrono::milliseconds delay;
    int exit_code;
    const char* http;  // HTTP.txt after the run
  } cases[] = {
      {kSorterProgram, "CProxies.txt", F_WRLCK, std::chrono::milliseconds(300), 0,
       "a\r\nb\r\nc\r\n\r\n"},
      {kSorterProgram, "HTTP.txt", F_RDLCK, std::chrono::milliseconds(300), 0,
       "a\r\nb\r\nc\r\n\r\n"},
      {kDeduplicatorProgram, "HTTP.txt", F_RDLCK, std::chrono::milliseconds(300), 0,
       "a\r\nb\r\n\r\n"},
      {kDeduplicatorProgram, "HTTP.txt", F_RDLCK, std::chrono::milliseconds(4000), kExitBusy,
       "a\r\nb\r\na\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ", " + c.file + " given up after " +
                 std::to_string(c.delay.count()) + " ms");
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    const bool sorting = std::string(c.program) == kSorterProgram;
    if (sorting) folder.Write("CProxies.txt", "b~*\r\nc~*\r\n");
    folder.Write("HTTP.txt", sorting ? "a\r\n" : "a\r\nb\r\na\r\n");
    const std::vector<std::string> names = folder.List();
    LeaseHolder holder(folder.Path(c.file), c.type, c.delay);
    ASSERT_TRUE(holder.held());
    RunOptions chain;
    chain.wait_for_started = true;
    RunResult result = RunProgram(folder.Path(c.program), chain);
    EXPECT_TRUE(holder.AskedToGiveUp());
    EXPECT_EQ(result.exit_code, c.exit_code) << result.stderr_text;
    EXPECT_EQ(folder.Read("HTTP.txt"), c.http);
    if (c.exit_code == 0) {
      EXPECT_EQ(result.stderr_text, "");
      EXPECT_FALSE(folder.Exists("CProxies.txt"));
      continue;
    }
    EXPECT_NE(result.stderr_text.find("lease"), std::string::npos) << result.stderr_text;
    EXPECT_EQ(folder.List(), names);
    // Once it is given up, the next pass does the work.
    RunResult again = RunProgram(folder.Path(c.program), chain);
    EXPECT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(folder.Read("HTTP.txt"), "a\r\nb\r\n\r\n");
  }
}

TEST(SharedFolderTest, CheckerWritingDuringRunsLosesAndDoublesNothing) {
  // A checker that opens, appends one line and closes, over and over,
  // while the sorter runs again and again: every line is sorted exactly
  // once.
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallIdleDeduplicator();
  constexpr int kLines = 3000;
  std::atomic<bool> done{false};
  std::thread checker([&folder, &done] {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "10.0." + std::to_string(i) + ":80~*\r\n";
      // Close-on-exec, as a checker's files are not the sorter's: a sorter
      // started at that moment would otherwise hold the list open itself,
      // and wait for itself.
      const int fd = open(folder.Path("CProxies.txt").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ADD_FAILURE() << "checker could not write";
      }
      close(fd);
    }
    done = true;
  });
  while (!done) RunProgram(folder.Path(kSorterProgram));
  checker.join();
  RunResult last = RunProgram(folder.Path(kSorterProgram));
  EXPECT_EQ(last.exit_code, 0) << last.stderr_text;
  EXPECT_FALSE(folder.Exists("CProxies.txt"));
  std::set<std::string> seen;
  std::istringstream http(folder.Read("HTTP.txt"));
  std::string line;
  size_t entries = 0;
  while (std::getline(http, line)) {
    if (line == "\r") continue;
    ++entries;
    seen.insert(line);
  }
  EXPECT_EQ(entries, static_cast<size_t>(kLines));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  // And every archive copy is a list that was sorted: together they hold
  // each line once.
  size_t archived = 0;
  for (const std::string& copy : folder.List("Old_CProxies")) {
    archived += Lines(folder.Read("Old_CProxies/" + copy));
  }
  EXPECT_EQ(archived, static_cast<size_t>(kLines));
}

TEST(SharedFolderTest, ReadOnlyListIsLeftAloneByTheDeduplicator) {
  TestFolder folder;
  folder.InstallDeduplicator();
  folder.Write("IPBanned.txt", "a\r\na\r\n");
  folder.Write("HTTP.txt", "h\r\nh\r\n");
  chmod(folder.Path("IPBanned.txt").c_str(), 0444);
  RunResult result = RunProgram(folder.Path(kDeduplicatorProgram));
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.stderr_text.find("IPBanned.txt"), std::string::npos) << result.stderr_text;
  EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
  EXPECT_EQ(folder.Read("IPBanned.txt"), "a\r\na\r\n");
  // The pass stops there: HTTP.txt, which comes after it, is not rewritten.
  EXPECT_EQ(folder.Read("HTTP.txt"), "h\r\nh\r\n");
  EXPECT_EQ(folder.List(),
            (std::vector<std::string>{"HTTP.txt", "IPBanned.txt", kDeduplicatorProgram}));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(SharedFolderTest, OutOfMemoryIsOneLineAndChangesNothing) {
  // A list larger than the memory the programs may use.
  std::string big;
  for (int i = 0; big.size() < (96u << 20); ++i) big += "10." + std::to_string(i) + ":80\r\n";
  for (const char* program : {kSorterProgram, kDeduplicatorProgram}) {
    SCOPED_TRACE(program);
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    const bool sorter = std::string(program) == kSorterProgram;
    folder.Write(sorter ? "CProxies.txt" : "HTTP.txt", big);
    RunOptions limited;
    limited.memory_limit = 64u << 20;
    RunResult result = RunProgram(folder.Path(program), limited);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.stderr_text.find("out of memory"), std::string::npos) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(sorter ? "CProxies.txt" : "HTTP.txt"), std::string::npos);
    EXPECT_EQ(Lines(result.stderr_text), 1u);
    EXPECT_TRUE(folder.Read(sorter ? "CProxies.txt" : "HTTP.txt") == big);
    EXPECT_EQ(folder.List().size(), sorter ? 4u : 3u);  // programs, the list, the archive folder
  }
}
#endif

// Runs each program as root in `folder`, which it must refuse: exit status
// 1, one line on stderr holding each of `parts`, and the folder's names,
// lists and mode as they were.
void ExpectEachProgramRefuses(const TestFolder& folder, const std::vector<std::string>& parts) {
  const std::vector<std::string> names = folder.List();
  std::vector<std::pair<std::string, std::string>> lists;
  for (const char* name : {"CProxies.txt", "HTTP.txt"}) {
    if (folder.Exists(name)) lists.emplace_back(name, folder.Read(name));
  }
  struct stat before;
  ASSERT_EQ(stat(folder.path().c_str(), &before), 0);
  for (const char* program : {kSorterProgram, kDeduplicatorProgram}) {
    SCOPED_TRACE(program);
    RunResult result = RunProgram(folder.Path(program));
    EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
    EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
    for (const std::string& part : parts) {
      EXPECT_NE(result.stderr_text.find(part), std::string::npos) << result.stderr_text;
    }
    EXPECT_EQ(folder.List(), names);
    for (const auto& [name, bytes] : lists) EXPECT_EQ(folder.Read(name), bytes) << name;
    struct stat after;
    ASSERT_EQ(stat(folder.path().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  }
}

TEST(RootFolderTest, RootRefusesAFolderOthersMayFillAndTheOwnerStillRuns) {
  // Where accounts other than the folder's owner may replace its files
  // (the programs among them), a run as root changes nothing and says in
  // one line why and what to do; the sticky bit, or a group that is the
  // owner's own, makes the folder the owner's again. A run as the owner
  // goes on in any such folder.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  if (Shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  const gid_t kOtherGroup = 65534;  // nogroup: not root's own group
  const struct {
    const char* name;
    mode_t mode;
    uid_t owner;
    gid_t group;
    const char* fix;  // the chmod the refusal proposes beside +t, or null: root runs
  } cases[] = {
      {"writable by all", 0777, 0, 0, "o-w"},
      {"writable by a shared group", 0775, 0, kOtherGroup, "g-w"},
      {"writable by a shared group and all", 0777, 0, kOtherGroup, "go-w"},
      {"writable by all, sticky", 01777, 0, 0, nullptr},
      {"writable by a shared group, sticky", 01775, 0, kOtherGroup, nullptr},
      {"writable by the owner's own group", 0775, 0, 0, nullptr},
      {"another user's, writable by that user only", 0755, kOtherUser, kOtherGroup, nullptr},
  };
  const std::string list = "a~*\r\nb\r\nc*\r\nd1x\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    folder.Write("CProxies.txt", list);
    folder.Write("HTTP.txt", "old\r\nold\r\n");
    ASSERT_EQ(chmod(platform::ParentOf(folder.path()).c_str(), 0755), 0);
    ASSERT_EQ(Shell("chown -R " + std::to_string(c.owner) + ":" + std::to_string(c.group) +
                    " " + folder.path()),
              0);
    ASSERT_EQ(chmod(folder.path().c_str(), c.mode), 0);
    model::Files files = {{"CProxies.txt", list}, {"HTTP.txt", "old\r\nold\r\n"}};
    if (c.fix == nullptr) {
      RunResult chain = Chain(folder);
      EXPECT_EQ(chain.exit_code, 0) << chain.stderr_text;
      EXPECT_EQ(chain.stderr_text, "");
      model::SorterRun(&files);
      model::DeduplicatorPass(&files);
      for (const char* category : kCategories) {
        EXPECT_EQ(folder.Read(category), files[category]) << category;
      }
      continue;
    }
    ExpectEachProgramRefuses(folder, {"will not run as root in " + folder.path() + ": ",
                                      "\"chmod +t\"", "\"chmod " + std::string(c.fix) + "\""});
    // The folder's owner runs there as ever.
    ASSERT_EQ(Shell("chown -R " + std::to_string(kOtherUser) + " " + folder.path()), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), c.mode), 0);
    const std::string errors = platform::ParentOf(folder.path()) + "/errors.txt";
    EXPECT_EQ(Shell("setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" +
                    std::to_string(kOtherUser) + " --clear-groups " +
                    folder.Path(kSorterProgram) + " 2>" + errors),
              0)
        << ReadWhole(errors);
    model::SorterRun(&files);
    model::DeduplicatorPass(&files);
    for (const char* category : kCategories) {
      EXPECT_EQ(folder.Read(category), files[category]) << category;
    }
  }
}

// Sets the access list (POSIX ACL) of `path` to `entries`, each a tag,
// its permissions and an id, in the order the kernel requires, in the
// attribute's own layout: a version, then little-endian entries. Returns
// errno, 0 on success.
int SetAccessList(const std::string& path,
                  const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string bytes;
  auto put = [&](uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
  };
  put(2, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0
             ? 0
             : errno;
}

TEST(RootFolderTest, RootRefusesAFolderWhoseAccessListLetsOthersWrite) {
  // With an access list a folder's group bits are only the list's mask: a
  // user or group that the list names may write as far as the mask lets
  // it, and the owning group as far as its own entry and the mask let it.
  // Root refuses a folder that the list opens to others, naming them, and
  // the "chmod g-w" it proposes (which clears the mask's write) closes it;
  // the sticky bit, a mask or an entry without write, leave it root's.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  const gid_t kOtherGroup = 65534;  // nogroup: not root's own group
  constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                     kMask = 0x10, kOther = 0x20, kNone = 0xffffffff;
  const struct {
    const char* name;
    mode_t sticky;
    gid_t group;
    uint32_t tag;       // the named entry's
    uint32_t perm;      // its permissions
    uint32_t mask;
    const char* named;  // whom the refusal names, or null: root runs
  } cases[] = {
      {"a user that may write", 0, 0, kUser, 7, 7, "uid 65534"},
      {"a group that may write", 0, 0, kGroup, 7, 7, "gid 65534"},
      {"a user that may write, sticky", 01000, 0, kUser, 7, 7, nullptr},
      {"a user whose write the mask takes", 0, 0, kUser, 7, 5, nullptr},
      {"a user without write", 0, 0, kUser, 5, 7, nullptr},
      {"a shared owning group without write", 0, kOtherGroup, kUser, 5, 7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    folder.Write("CProxies.txt", "a~*\r\n");
    ASSERT_EQ(Shell("chown -R 0:" + std::to_string(c.group) + " " + folder.path()), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 0755 | c.sticky), 0);
    std::vector<std::array<uint32_t, 3>> entries = {{kUserObj, 7, kNone}};
    if (c.tag == kUser) entries.push_back({kUser, c.perm, kOtherUser});
    entries.push_back({kGroupObj, 5, kNone});
    if (c.tag == kGroup) entries.push_back({kGroup, c.perm, kOtherGroup});
    entries.push_back({kMask, c.mask, kNone});
    entries.push_back({kOther, 5, kNone});
    const int error = SetAccessList(folder.path(), entries);
    if (error == ENOTSUP) GTEST_SKIP() << "the test folder's file system keeps no access lists";
    ASSERT_EQ(error, 0) << strerror(error);
    if (c.named == nullptr) {
      RunResult chain = Chain(folder);
      EXPECT_EQ(chain.exit_code, 0) << chain.stderr_text;
      EXPECT_EQ(chain.stderr_text, "");
      continue;
    }
    ExpectEachProgramRefuses(folder,
                             {"will not run as root in " + folder.path() + ": ",
                              "writable by " + std::string(c.named) + " through its access list",
                              "\"chmod g-w\""});
    ASSERT_EQ(Shell("chmod g-w " + folder.path()), 0);
    RunResult chain = Chain(folder);
    EXPECT_EQ(chain.exit_code, 0) << chain.stderr_text;
    EXPECT_EQ(chain.stderr_text, "");
  }
}

TEST(RootFolderTest, AnArchiveFolderOfAnotherAccountIsNotUsed) {
  // In a sticky shared folder any account may make the archive folder
  // before the first run, and as its owner rename it away during a run
  // and put a link in its place. Root's sorter stops in one line naming
  // it, and leaves the list and that folder as they were.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallDeduplicator();
  ASSERT_EQ(chmod(platform::ParentOf(folder.path()).c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
  const std::string archive = folder.Path("Old_CProxies");
  ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
  folder.Write("Old_CProxies/CProxies.txt", "theirs:1\r\n");
  ASSERT_EQ(Shell("chown -R " + std::to_string(kOtherUser) + " " + archive), 0);
  const std::string list = "a~*\r\nb\r\n";
  folder.Write("CProxies.txt", list);
  const std::vector<std::string> names = folder.List();
  RunResult result = Chain(folder);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.stderr_text, "Sorvane: cannot use the folder " + archive +
                                    ": it belongs to another user (uid " +
                                    std::to_string(kOtherUser) + ")\n");
  EXPECT_EQ(folder.List(), names);
  EXPECT_EQ(folder.Read("CProxies.txt"), list);
  EXPECT_EQ(folder.List("Old_CProxies"), std::vector<std::string>{"CProxies.txt"});
  EXPECT_EQ(folder.Read("Old_CProxies/CProxies.txt"), "theirs:1\r\n");
}

TEST(RootFolderTest, ADeduplicatorOfAnotherAccountIsNotStarted) {
  // In a sticky shared folder any account may create the name of a
  // missing deduplicator, or a link there: root's sorter must not run
  // such a program with its rights. It sorts, says so in one line, and
  // starts nothing; a deduplicator of the folder's owner is started.
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link of another account's" : "a file of another account's");
    TestFolder folder;
    TestFolder elsewhere;
    folder.InstallSorter();
    ASSERT_EQ(chmod(platform::ParentOf(folder.path()).c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.path().c_str(), 01777), 0);
    const std::string marker = elsewhere.Path("ran");
    const std::string script = "#!/bin/sh\ntouch " + marker + "\n";
    if (as_link) {
      elsewhere.Write("planted", script);
      ASSERT_EQ(chmod(elsewhere.Path("planted").c_str(), 0755), 0);
      PlantLink(folder, kDeduplicatorProgram, elsewhere.Path("planted"));
    } else {
      folder.Write(kDeduplicatorProgram, script);
      ASSERT_EQ(chmod(folder.Path(kDeduplicatorProgram).c_str(), 0755), 0);
      ASSERT_EQ(chown(folder.Path(kDeduplicatorProgram).c_str(), kOtherUser, kOtherUser), 0);
    }
    folder.Write("CProxies.txt", "e\r\n");
    RunResult result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(Lines(result.stderr_text), 1u) << result.stderr_text;
    EXPECT_EQ(result.stderr_text.rfind("Sorvane: will not start " +
                                           folder.Path(kDeduplicatorProgram) + ": ",
                                       0),
              0u)
        << result.stderr_text;
    EXPECT_FALSE(elsewhere.Exists("ran"));
    EXPECT_EQ(folder.Read("BattleNet.txt"), "e\r\n\r\n");
    EXPECT_FALSE(folder.Exists("CProxies.txt"));

    // The same program, once it is the folder owner's (root's here), runs.
    ASSERT_EQ(unlink(folder.Path(kDeduplicatorProgram).c_str()), 0);
    folder.Write(kDeduplicatorProgram, script);
    ASSERT_EQ(chmod(folder.Path(kDeduplicatorProgram).c_str(), 0755), 0);
    result = RunProgram(folder.Path(kSorterProgram));
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_TRUE(elsewhere.Exists("ran"));
  }
}

}  // namespace
