// The systemd units that "cmake --install" writes: they name the install
// folder as systemd reads it, run the programs as the folder's owner in a
// sandbox that systemd-analyze rates, retry a busy run through the path
// unit, and let the whole chain finish. Without a running systemd, the
// chain runs here the way the service manager would run it: the
// ExecStart= command line as systemd splits it, in a process group of its
// own standing in for the service's control group, and after the main
// process ends, the kill that the unit's KillMode= calls for.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <fstream>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_folder.h"

extern char** environ;

namespace {

// section -> key -> every value given, in order.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Reads a unit file the way systemd does, as far as these units need it:
// "[Section]" lines, "Key=Value" lines with blanks around both trimmed,
// and comment lines starting with "#" or ";". A continued line (ending in
// a backslash) is a fault here: the units have none.
UnitFile ReadUnit(const std::string& path) {
  UnitFile unit;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::string line, section;
  auto trim = [](std::string s) {
    const char* blanks = " \t";
    s.erase(0, s.find_first_not_of(blanks));
    s.erase(s.find_last_not_of(blanks) + 1);
    return s;
  };
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    EXPECT_NE(line.back(), '\\') << "continued line in " << path << ": " << line;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    const size_t eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << "not a setting in " << path << ": " << line;
    if (eq == std::string::npos) continue;
    unit[section][trim(line.substr(0, eq))].push_back(trim(line.substr(eq + 1)));
  }
  return unit;
}

// The one value of `key` in `section`, or "" (and a failure) if it is not
// given exactly once.
std::string Only(const UnitFile& unit, const std::string& section, const std::string& key) {
  auto s = unit.find(section);
  if (s == unit.end() || s->second.count(key) == 0) {
    ADD_FAILURE() << "no " << key << "= in [" << section << "]";
    return "";
  }
  const std::vector<std::string>& values = s->second.at(key);
  EXPECT_EQ(values.size(), 1u) << key << "= given more than once";
  return values.back();
}

// Resolves the specifiers of a setting: "%%" is "%"; any other specifier
// would bring in something not of the folder's name, and fails.
std::string WithoutSpecifiers(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      ADD_FAILURE() << "specifier in " << text;
    }
  }
  return out;
}

// Splits a command line as systemd does for the words these units use:
// blanks separate words, a double-quoted word may hold blanks, and in it a
// backslash escapes the next character. A prefix such as "-" or "@" before
// the program is a fault here.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      EXPECT_LT(i, line.size()) << "unterminated quote in " << line;
      ++i;
    } else {
      for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) word += line[i];
    }
    words.push_back(WithoutSpecifiers(word));
  }
  if (!words.empty()) {
    EXPECT_EQ(words[0].front(), '/') << "program not absolute: " << line;
  }
  return words;
}

// Starts the program args[0] with the arguments that follow; returns its
// pid, or -1 if it could not be started.
pid_t Start(std::vector<std::string> args, const posix_spawnattr_t* attributes = nullptr) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, attributes, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs a command and waits for it; returns its exit code (-1 if it could
// not run or was killed).
int RunCommand(const std::vector<std::string>& args) {
  const pid_t pid = Start(args);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An install folder whose name holds a space, a "%" and a "$", each of
// which systemd would read otherwise than meant if written as it stands.
class SystemdUnitTest : public ::testing::Test {
 protected:
  SystemdUnitTest() : folder_("lists 100% $HOME") {
    EXPECT_EQ(RunCommand({CMAKE_COMMAND_PATH, "--install", BUILD_TREE, "--prefix", folder_.path()}), 0);
    service_ = ReadUnit(folder_.Path("systemd/sorvane.service"));
    path_ = ReadUnit(folder_.Path("systemd/sorvane.path"));
  }

  TestFolder folder_;
  UnitFile service_;
  UnitFile path_;
};

// All of the command's output (stdout and stderr), and its exit code in
// `*code` (-1 if it could not run).
std::string CommandOutput(const std::string& command, int* code) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *code = -1;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool HaveSystemdAnalyze() { return access("/usr/bin/systemd-analyze", X_OK) == 0; }

// The words of a setting that lists paths (ReadWritePaths=), each read
// as systemd reads it.
std::vector<std::string> PathWords(const std::string& value) {
  return SplitCommandLine(value);
}

// The paths whose existence starts the service, as systemd reads them.
std::vector<std::string> WatchedPaths(UnitFile& path_unit) {
  std::vector<std::string> watched;
  for (const std::string& value : path_unit["Path"]["PathExists"]) {
    watched.push_back(WithoutSpecifiers(value));
  }
  return watched;
}

TEST_F(SystemdUnitTest, UnitsNameTheInstallFolder) {
  // The incoming list, and a list that a run took and did not finish (it
  // was killed, or could not give the list its name back): either starts
  // the service, so that no list waits for the checker's next one.
  EXPECT_EQ(WatchedPaths(path_), (std::vector<std::string>{folder_.Path("CProxies.txt"),
                                                           folder_.Path("CProxies.txt.sorting")}));
  EXPECT_EQ(Only(path_, "Path", "Unit"), "sorvane.service");
  EXPECT_NE(Only(path_, "Install", "WantedBy"), "");
  EXPECT_EQ(SplitCommandLine(Only(service_, "Service", "ExecStart")),
            std::vector<std::string>{folder_.Path("Sorvane")});
  // The folder's owner runs the programs, and may write in the folder.
  struct stat folder;
  ASSERT_EQ(stat(folder_.path().c_str(), &folder), 0);
  EXPECT_EQ(Only(service_, "Service", "User"), std::to_string(folder.st_uid));
  EXPECT_EQ(Only(service_, "Service", "Group"), std::to_string(folder.st_gid));
  EXPECT_EQ(PathWords(Only(service_, "Service", "ReadWritePaths")),
            std::vector<std::string>{folder_.path()});
}

TEST_F(SystemdUnitTest, ListIsSortedWhateverTheTimingAndBusyIsNoFailure) {
  // A level trigger: a list already there, or closed while a run went on,
  // starts the service as soon as the path unit looks; edge triggers
  // would miss both, and fire again at the run's own delete.
  for (const char* edge : {"PathChanged", "PathModified"}) {
    EXPECT_EQ(path_["Path"].count(edge), 0u) << edge;
  }
  EXPECT_EQ(Only(service_, "Service", "Type"), "oneshot");
  // Exit 75 (the list still busy: nothing changed) is not a failure, so no
  // red line per check; the path unit, seeing the list still there,
  // starts the next run. No Restart=: that would start a second source of
  // starts beside the path unit's.
  std::istringstream success(Only(service_, "Service", "SuccessExitStatus"));
  std::vector<std::string> codes{std::istream_iterator<std::string>(success), {}};
  EXPECT_NE(std::find(codes.begin(), codes.end(), "75"), codes.end());
  EXPECT_EQ(service_["Service"].count("Restart"), 0u);
  // A failure that persists stops the units instead of spinning.
  const std::string interval = Only(service_, "Unit", "StartLimitIntervalSec");
  EXPECT_NE(interval, "");
  EXPECT_NE(interval, "0") << "0 turns the start limit off";
  EXPECT_GT(std::atoi(Only(service_, "Unit", "StartLimitBurst").c_str()), 0);
  // Sorvane waits for Mellick: nothing of the service outlives it, so the
  // default kill of what is left is right.
  EXPECT_EQ(service_["Service"].count("KillMode"), 0u);
}

TEST_F(SystemdUnitTest, EachProgramLogsUnderItsOwnName) {
  // The programs send their lines to syslog themselves, under their own
  // names; the unit's own identifier would tag Mellick's lines "Sorvane",
  // and stderr, which carries the same lines, would double them.
  EXPECT_EQ(service_["Service"].count("SyslogIdentifier"), 0u);
  EXPECT_EQ(Only(service_, "Service", "StandardError"), "null");
  EXPECT_EQ(Only(service_, "Service", "StandardOutput"), "null");
  // The syslog socket must stay reachable.
  EXPECT_EQ(Only(service_, "Service", "RestrictAddressFamilies"), "AF_UNIX");
}

TEST_F(SystemdUnitTest, ServiceIsSandboxedAndPassesSystemdAnalyze) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"ProtectSystem", "strict"}, {"NoNewPrivileges", "yes"},
           {"PrivateNetwork", "yes"}, {"PrivateDevices", "yes"},
           {"CapabilityBoundingSet", ""}, {"SystemCallArchitectures", "native"},
           {"SystemCallErrorNumber", "EPERM"},
           // The folder is in /tmp here: a private /tmp would hide it.
           {"PrivateTmp", "no"}}) {
    EXPECT_EQ(Only(service_, "Service", key), value) << key;
  }
  EXPECT_EQ(service_["Service"]["SystemCallFilter"].front(), "@system-service");
  if (!HaveSystemdAnalyze()) GTEST_SKIP() << "no systemd-analyze (Debian's systemd package)";
  int code = 0;
  const std::string units = ShellQuoted(folder_.Path("systemd/sorvane.service")) + " " +
                            ShellQuoted(folder_.Path("systemd/sorvane.path"));
  std::string output = CommandOutput("systemd-analyze verify --man=no " + units, &code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, "");
  output = CommandOutput("systemd-analyze security --offline=yes --threshold=20 " +
                             ShellQuoted(folder_.Path("systemd/sorvane.service")),
                         &code);
  EXPECT_EQ(code, 0) << output;
  EXPECT_NE(output.find("Overall exposure level"), std::string::npos) << output;
}

TEST_F(SystemdUnitTest, ChainCompletesUnderTheServiceSettings) {
  // Repeats in a list that only the Mellick pass removes, and one big
  // enough that the pass takes a while.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "10." + std::to_string(i) + ":80\r\n";
  folder_.Write("BattleNet.txt", big + big);
  folder_.Write("CProxies.txt", "h1~*\r\nh1~*\r\nb1\r\n");

  const std::vector<std::string> command =
      SplitCommandLine(Only(service_, "Service", "ExecStart"));
  const std::string kill_mode = service_["Service"].count("KillMode")
                                    ? Only(service_, "Service", "KillMode")
                                    : "control-group";

  // What Sorvane would leave behind becomes this process's child, so that
  // it can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  posix_spawnattr_t attributes;
  ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
  ASSERT_EQ(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP), 0);
  ASSERT_EQ(posix_spawnattr_setpgroup(&attributes, 0), 0);
  const pid_t main_pid = Start(command, &attributes);
  posix_spawnattr_destroy(&attributes);
  ASSERT_GT(main_pid, 0);

  int status = 0;
  ASSERT_EQ(waitpid(main_pid, &status, 0), main_pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The service's end is the chain's: the files are done when Sorvane is.
  EXPECT_EQ(folder_.Read("HTTP.txt"), "h1\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"), big + "b1\r\n\r\n");
  EXPECT_FALSE(folder_.Exists("CProxies.txt"));

  // The main process has ended: systemd now stops the oneshot service,
  // and the stop's kill reaches what KillMode= names, which is nothing.
  EXPECT_EQ(kill_mode, "control-group");
  EXPECT_NE(kill(-main_pid, SIGTERM), 0) << "a program of the service outlived Sorvane";
  int left_behind = 0;
  while (waitpid(-1, &status, 0) > 0 || errno == EINTR) ++left_behind;
  EXPECT_EQ(left_behind, 0);
}

TEST_F(SystemdUnitTest, EachWatchedListIsSortedByTheRunItStarts) {
  // A list at each path that starts the service is sorted by the service's
  // command, which leaves none of the paths behind: the path unit, looking
  // again when the run ends, starts no further run.
  const std::vector<std::string> command =
      SplitCommandLine(Only(service_, "Service", "ExecStart"));
  const std::vector<std::string> watched = WatchedPaths(path_);
  ASSERT_FALSE(watched.empty());
  for (const std::string& path : watched) {
    SCOPED_TRACE(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    folder_.Write(name, "h1~*\r\nb1\r\n");
    EXPECT_EQ(RunCommand(command), 0);
    for (const std::string& other : watched) {
      EXPECT_FALSE(std::filesystem::exists(other)) << other;
    }
    EXPECT_EQ(folder_.Read("HTTP.txt"), "h1\r\n\r\n");
    EXPECT_EQ(folder_.Read("BattleNet.txt"), "b1\r\n\r\n");
  }
  EXPECT_EQ(folder_.List("Old_CProxies").size(), watched.size());
}

// The folders the service may write to: the lists folder, and where its
// links to elsewhere lead, as they are when the units are written; a
// private /tmp only for a folder outside /tmp.
TEST(SystemdUnitFillTest, WritablePathsFollowTheFoldersLinks) {
  TestFolder elsewhere("archive disk");
  std::filesystem::create_directories(elsewhere.Path("archive"));
  // A lists folder in the build tree, which is outside /tmp unless the
  // tree itself lies there.
  char base[] = BUILD_TREE "/unit-fill-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  const std::string lists = std::string(base) + "/lists";
  std::filesystem::create_directories(lists);
  std::filesystem::create_directory_symlink(elsewhere.Path("archive"), lists + "/Old_CProxies");
  std::filesystem::create_symlink(elsewhere.Path("http.txt"), lists + "/HTTP.txt");
  // A link to a link: where it finally leads counts, once.
  std::filesystem::create_symlink(lists + "/HTTP.txt", lists + "/IPBanned.txt");
  std::filesystem::copy_file(SORVANE_BIN, lists + "/Sorvane");

  EXPECT_EQ(RunCommand({"/bin/sh", PROJECT_SOURCE "/systemd/fill-units.sh", lists}), 0);
  const UnitFile service = ReadUnit(lists + "/systemd/sorvane.service");
  EXPECT_EQ(PathWords(Only(service, "Service", "ReadWritePaths")),
            (std::vector<std::string>{lists, "-" + elsewhere.Path("archive"),
                                      "-" + elsewhere.path()}));
  const bool under_tmp = lists.rfind("/tmp/", 0) == 0 || lists.rfind("/var/tmp/", 0) == 0;
  EXPECT_EQ(Only(service, "Service", "PrivateTmp"), under_tmp ? "no" : "yes");
  if (HaveSystemdAnalyze()) {
    int code = 0;
    const std::string output = CommandOutput(
        "systemd-analyze verify --man=no " + ShellQuoted(lists + "/systemd/sorvane.service"),
        &code);
    EXPECT_EQ(output, "");
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

// An install that names no folder would spread the programs over CMake's
// default prefix: it is refused before anything is copied, with the
// command to use; a tree configured with a prefix of its own installs.
TEST(InstallPrefixTest, InstallWithoutAFolderIsRefused) {
  // Staged (DESTDIR) under the default prefix, so that a refusal that
  // fails installs into the test's folder, never into the machine's own
  // /usr/local.
  TestFolder staged;
  int code = 0;
  const std::string output = CommandOutput(
      "DESTDIR=" + ShellQuoted(staged.path()) + " " + ShellQuoted(CMAKE_COMMAND_PATH) +
          " --install " + ShellQuoted(BUILD_TREE),
      &code);
  EXPECT_NE(code, 0) << output;
  EXPECT_NE(output.find(std::string("cmake --install \"") + BUILD_TREE +
                        "\" --prefix /path/to/the/lists"),
            std::string::npos)
      << output;
  EXPECT_TRUE(staged.List().empty());
}

// Folder names that systemd cannot take in a program's path: the script
// that fills the templates refuses them and writes nothing, and the
// install still puts the programs in place. (A backslash, which systemd
// refuses too, is one that "cmake --install" itself cannot install under.)
TEST(SystemdUnitNamesTest, FoldersSystemdCannotRunFromGetNoUnits) {
  // A line break would end the unit file's line and start one of the
  // name's own making.
  for (const char* leaf : {"it's", "say \"lists\"", "tab\there", "a\nUser=0\nb"}) {
    SCOPED_TRACE(leaf);
    TestFolder folder(leaf);
    EXPECT_EQ(RunCommand({CMAKE_COMMAND_PATH, "--install", BUILD_TREE, "--prefix", folder.path()}), 0);
    EXPECT_TRUE(folder.Exists("Sorvane"));
    EXPECT_FALSE(folder.Exists("systemd/sorvane.service"));
    EXPECT_FALSE(folder.Exists("systemd/sorvane.path"));
  }
}

}  // namespace
