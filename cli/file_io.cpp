/*
 * Reads whole files into memory and replaces output files in one step. Writing goes through
 * PendingOutput: open makes a temporary file beside the target, commit fills it, sets its mode,
 * flushes it and renames it over the target, and abandon, which the destructor also runs, removes
 * a temporary still open. A copy of its name in static storage lets a signal handler remove it
 * too. Failures come back as false with a message, mostly built from errno.
 */
#include "cli/file_io.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt::cli {

namespace {

std::string reason() { return std::strerror(errno); }

}  // namespace

bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + reason();
    return false;
  }
  struct stat info {};
  // Opening a directory read-only succeeds, so it is refused here rather than at the first read.
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    error = "cannot read " + path + ": it is a directory";
    return false;
  }
  text.clear();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "cannot read " + path + ": " + reason();
      ::close(fd);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

namespace {

// The temporary file of the open PendingOutput, for the signal handler.
// The program has one output open at a time.
char pending_name[4096];
volatile std::sig_atomic_t pending_set = 0;

// Restoring the default action and raising again ends the process by the signal itself, so its
// parent sees the real cause; the raised signal stays blocked until this handler returns.
extern "C" void remove_pending_and_end(int signal_number) {
  if (pending_set) ::unlink(pending_name);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void watch_for_signals(const std::string& temporary) {
  static bool installed = false;
  if (temporary.size() >= sizeof pending_name) return;
  // Cleared while the name is copied, so that a signal arriving midway does not unlink a
  // half-written path.
  pending_set = 0;
  std::memcpy(pending_name, temporary.c_str(), temporary.size() + 1);
  pending_set = 1;
  if (installed) return;
  installed = true;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    // A signal the caller set to be ignored (nohup) stays ignored.
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_pending_and_end;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
}

void stop_watching() { pending_set = 0; }

}  // namespace

PendingOutput::~PendingOutput() { abandon(); }

bool PendingOutput::open(const std::string& path, std::string& error) {
  abandon();
  // The temporary file lives beside the target, so that the rename stays
  // within one file system and replaces the target in one step.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = directory + "." + base + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + reason();
    return false;
  }
  path_ = path;
  temporary_ = name.data();
  fd_ = fd;
  watch_for_signals(temporary_);
  return true;
}

void PendingOutput::abandon() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(temporary_.c_str());
  stop_watching();
  fd_ = -1;
}

bool PendingOutput::commit(const std::string& content, std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + path_ + ": no temporary file";
    return false;
  }
  // The message takes errno first, since the close and unlink in abandon may overwrite it.
  auto fail = [&] {
    error = "cannot write " + path_ + ": " + reason();
    abandon();
    return false;
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t put = ::write(fd_, content.data() + written, content.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    written += static_cast<std::size_t>(put);
  }
  // mkstemp creates the file 0600; give it the usual permissions under umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0666 & ~022 = 0644.
  if (::fchmod(fd_, 0666 & ~mask) != 0) return fail();
  // Flushed before the rename, so that the target is not replaced by data still unwritten.
  if (::fsync(fd_) != 0) return fail();
  const int fd = fd_;
  // Given up before close, so that the destructor's abandon does not close the descriptor again.
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    error = "cannot write " + path_ + ": " + reason();
    ::unlink(temporary_.c_str());
    stop_watching();
    return false;
  }
  stop_watching();
  return true;
}

bool write_file_atomically(const std::string& path, const std::string& content, std::string& error) {
  PendingOutput output;
  return output.open(path, error) && output.commit(content, error);
}

}  // namespace kt::cli
