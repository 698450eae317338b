// Running a program of the project as a user would, in a scratch folder:
// work/ holds only what the program writes, and its stdout and stderr are
// kept beside it, so that a test can list the files a run left behind.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kt::testing {

namespace fs = std::filesystem;

struct Outcome {
  int status;  // the exit status, or -1 when the program did not exit
  std::string out, err;
};

// A run that a signal was sent to.
struct SignalledRun {
  int raw;                 // the wait status
  bool started;            // the run showed it had started before the signal
  double seconds_to_end;   // from the signal to the end of the process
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

  // Runs the program `argv` in the work folder (stdin from /dev/null,
  // stdout and stderr kept as by run_command, every signal at its default
  // action), waits until `started()` holds (at most a minute), sends it
  // `signal_number` and waits for its end.
  SignalledRun run_and_signal(const std::vector<std::string>& argv, const std::function<bool()>& started,
                              int signal_number) {
    spit(root_ / "out", "");
    spit(root_ / "err", "");
    const pid_t child = fork();
    if (child == 0) {
      std::signal(SIGINT, SIG_DFL);
      std::signal(SIGTERM, SIG_DFL);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open((root_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open((root_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (chdir(dir_.c_str()) == 0) execv(args[0], args.data());
      _exit(127);
    }
    SignalledRun run{0, false, 0.0, {}, {}};
    if (child < 0) return run;
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::minutes(1);
    bool ended = false;
    while (!(run.started = started()) && clock::now() < give_up) {
      if (waitpid(child, &run.raw, WNOHANG) == child) {
        ended = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto sent = clock::now();
    if (!ended) {
      kill(child, signal_number);
      waitpid(child, &run.raw, 0);
    }
    run.seconds_to_end = std::chrono::duration<double>(clock::now() - sent).count();
    run.out = slurp(root_ / "out");
    run.err = slurp(root_ / "err");
    return run;
  }

  std::string error_text() const { return slurp(root_ / "err"); }

  // The names in the work folder.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path root_, dir_;
};

}  // namespace kt::testing
