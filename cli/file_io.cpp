#include "cli/file_io.h"

#include <cerrno>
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

bool write_file_atomically(const std::string& path, const std::string& content, std::string& error) {
  // The temporary file lives beside the target, so that the rename stays
  // within one file system and replaces the target in one step.
  const std::size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = (slash == std::string::npos ? std::string() : directory) + "." + base + ".tmp.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + reason();
    return false;
  }
  const std::string temporary(name.data());
  auto abandon = [&](const std::string& what) {
    error = what + ": " + reason();
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  };
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t put = ::write(fd, content.data() + written, content.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + path);
    }
    written += static_cast<std::size_t>(put);
  }
  // mkstemp creates the file 0600; give it the usual permissions under umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return abandon("cannot write " + path);
  if (::fsync(fd) != 0) return abandon("cannot write " + path);
  if (::close(fd) != 0) {
    error = "cannot write " + path + ": " + reason();
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + reason();
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kt::cli
