// The systemd units that "cmake --install" writes: they name the install
// folder as systemd reads it, and the service's settings let the whole
// chain finish. Without a running systemd, the chain runs here the way the
// service manager would run it: the ExecStart= command line as systemd
// splits it, in a process group of its own standing in for the service's
// control group, and after the main process ends, the kill that the unit's
// KillMode= calls for.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

TEST_F(SystemdUnitTest, UnitsNameTheInstallFolder) {
  EXPECT_EQ(WithoutSpecifiers(Only(path_, "Path", "PathChanged")),
            folder_.Path("CProxies.txt"));
  EXPECT_EQ(Only(path_, "Path", "Unit"), "sorvane.service");
  EXPECT_NE(Only(path_, "Install", "WantedBy"), "");
  EXPECT_EQ(SplitCommandLine(Only(service_, "Service", "ExecStart")),
            std::vector<std::string>{folder_.Path("Sorvane")});
}

TEST_F(SystemdUnitTest, ServiceRunsOnceReportsAndDoesNotSpin) {
  EXPECT_EQ(Only(service_, "Service", "Type"), "oneshot");
  EXPECT_EQ(Only(service_, "Service", "SyslogIdentifier"), "Sorvane");
  // The journal takes stderr by default; the unit may say so but must not
  // send it elsewhere.
  if (service_["Service"].count("StandardError")) {
    EXPECT_EQ(Only(service_, "Service", "StandardError"), "journal");
  }
  EXPECT_EQ(service_["Service"].count("Restart"), 0u);
  const std::string interval = Only(service_, "Unit", "StartLimitIntervalSec");
  const std::string burst = Only(service_, "Unit", "StartLimitBurst");
  EXPECT_NE(interval, "");
  EXPECT_NE(interval, "0") << "0 turns the start limit off";
  EXPECT_GT(std::atoi(burst.c_str()), 0);
}

TEST_F(SystemdUnitTest, ChainCompletesUnderTheServiceSettings) {
  // Repeats in a list that only the Mellick pass removes, and one big
  // enough that the pass is still going when Sorvane has ended.
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "10." + std::to_string(i) + ":80\r\n";
  folder_.Write("BattleNet.txt", big + big);
  folder_.Write("CProxies.txt", "h1~*\r\nh1~*\r\nb1\r\n");

  const std::vector<std::string> command =
      SplitCommandLine(Only(service_, "Service", "ExecStart"));
  const std::string kill_mode = service_["Service"].count("KillMode")
                                    ? Only(service_, "Service", "KillMode")
                                    : "control-group";

  // What Sorvane leaves behind becomes this process's child, so that its
  // end can be waited for and its exit status seen.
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

  // The main process has ended: systemd now stops the oneshot service,
  // and the stop's kill reaches what KillMode= names.
  if (kill_mode == "control-group") {
    kill(-main_pid, SIGTERM);
  } else if (kill_mode == "mixed") {
    kill(-main_pid, SIGKILL);
  } else {
    EXPECT_TRUE(kill_mode == "process" || kill_mode == "none") << kill_mode;
  }

  int left_behind = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, 0)) > 0 || errno == EINTR) {
    if (pid <= 0) continue;
    ++left_behind;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a program the service started did not finish on its own";
  }
  EXPECT_EQ(left_behind, 1) << "Sorvane should have left exactly Mellick behind";

  EXPECT_EQ(folder_.Read("HTTP.txt"), "h1\r\n\r\n");
  EXPECT_EQ(folder_.Read("BattleNet.txt"), big + "b1\r\n\r\n");
  EXPECT_FALSE(folder_.Exists("CProxies.txt"));
}

// Folder names that systemd cannot take in a program's path: the script
// that fills the templates refuses them and writes nothing, and the
// install still puts the programs in place. (A backslash, which systemd
// refuses too, is one that "cmake --install" itself cannot install under.)
TEST(SystemdUnitNamesTest, FoldersSystemdCannotRunFromGetNoUnits) {
  for (const char* leaf : {"it's", "say \"lists\"", "tab\there"}) {
    SCOPED_TRACE(leaf);
    TestFolder folder(leaf);
    EXPECT_EQ(RunCommand({CMAKE_COMMAND_PATH, "--install", BUILD_TREE, "--prefix", folder.path()}), 0);
    EXPECT_TRUE(folder.Exists("Sorvane"));
    EXPECT_FALSE(folder.Exists("systemd/sorvane.service"));
    EXPECT_FALSE(folder.Exists("systemd/sorvane.path"));
  }
}

}  // namespace
