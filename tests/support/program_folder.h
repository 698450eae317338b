// Running a program of the project as a user would, in a scratch folder:
// work/ holds only what the program writes, and its stdout and stderr are
// kept beside it, so that a test can list the files a run left behind.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kt::testing {

namespace fs = std::filesystem;

struct Outcome {
  int status;  // the exit status, or -1 when the program did not exit
  std::string out, err;
};

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kt_program_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "work";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the shell command `command` in the work folder, stdin from
  // /dev/null.
  Outcome run_command(const std::string& command) {
    std::string line = "cd '";
    line.append(dir_.string()).append("' && ").append(command);
    line.append(" >'").append((root_ / "out").string()).append("' 2>'");
    line.append((root_ / "err").string()).append("' </dev/null");
    const int raw = std::system(line.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(root_ / "out"), slurp(root_ / "err")};
  }

  // The names in the work folder.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path root_, dir_;
};

}  // namespace kt::testing
