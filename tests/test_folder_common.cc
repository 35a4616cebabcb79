// The parts of the test folder that are the same on every platform.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/test_folder.h"

namespace fs = std::filesystem;

void TestFolder::Write(const std::string& name, const std::string& contents) const {
  // Binary mode keeps Windows from turning "\n" into "\r\n", so the file holds exactly the given
  // bytes.
  std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + Path(name));
}

std::string TestFolder::Read(const std::string& name) const {
  return ReadWhole(Path(name));
}

bool TestFolder::Exists(const std::string& name) const {
  std::error_code ignored;
  // symlink_status looks at the link itself, so a dangling link counts as existing; a status that
  // cannot be read counts as absent.
  return fs::exists(fs::symlink_status(Path(name), ignored));
}

std::vector<std::string> TestFolder::List(const std::string& sub) const {
  std::vector<std::string> names;
  // Throws when the folder is missing. The iterator skips "." and ".." and promises no order,
  // hence the sort.
  for (const auto& entry : fs::directory_iterator(sub.empty() ? path_ : Path(sub))) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
