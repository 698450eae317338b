// Reading an input file whole, and writing an output file so that it either
// appears complete or not at all.
#pragma once

#include <string>

namespace kt::io {

// The file's bytes into `text`; false with a message naming the file when
// it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& text, std::string& error);

// An output file in the making: a temporary file beside the target, created
// by open() before the work that fills it starts, so that a target that
// cannot be written is found at once.  commit() writes the content, flushes
// it to disk and renames the temporary file over the target in one step.
// On any failure, and when the PendingOutput goes away uncommitted, the
// temporary file is removed and the target left as it was.  While one is
// open, SIGINT, SIGTERM and SIGHUP remove its temporary file before the
// process ends.
class PendingOutput {
 public:
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();

  // False with "cannot write PATH: reason" when the temporary file cannot
  // be created (missing folder, no permission, a full disk, ...).
  bool open(const std::string& path, std::string& error);
  bool commit(const std::string& content, std::string& error);
  void abandon();

 private:
  std::string path_, temporary_;
  int fd_ = -1;
};

// open() and commit() in one call, for outputs made after short work.
bool write_file_atomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace kt::io
