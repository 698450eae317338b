#include "io/file_io.h"

#include <csignal>
#include <cstring>

#include "platform/files.h"
#include "platform/signals.h"

namespace kt::io {

bool read_whole_file(const std::string& path, std::string& text, std::string& error) {
  std::string reason;
  switch (platform::read_whole_file(path, text, reason)) {
    case platform::ReadOutcome::read:
      return true;
    case platform::ReadOutcome::cannot_open:
      error = "cannot open " + path + ": " + reason;
      return false;
    case platform::ReadOutcome::is_directory:
      error = "cannot read " + path + ": it is a directory";
      return false;
    case platform::ReadOutcome::cannot_read:
      break;
  }
  error = "cannot read " + path + ": " + reason;
  return false;
}

namespace {

// The temporary file of the open PendingOutput, for the signal handler.
// The program has one output open at a time.
char pending_name[4096];

volatile std::sig_atomic_t pending_set = 0;

extern "C" void remove_pending_and_end(int signal_number) {
  if (pending_set) platform::remove_file(pending_name);
  platform::end_by_signal(signal_number);
}

void watch_for_signals(const std::string& temporary) {
  static bool installed = false;
  if (temporary.size() >= sizeof pending_name) return;
  pending_set = 0;
  std::memcpy(pending_name, temporary.c_str(), temporary.size() + 1);
  pending_set = 1;
  if (installed) return;
  installed = true;
  // A signal the caller set to be ignored (nohup) stays ignored.
  platform::handle_termination_signals(remove_pending_and_end);
}

void stop_watching() { pending_set = 0; }

}  // namespace

PendingOutput::~PendingOutput() { abandon(); }

bool PendingOutput::open(const std::string& path, std::string& error) {
  abandon();
  // The temporary file lives beside the target, so that the replacement
  // stays within one file system and happens in one step.
  const std::size_t slash = path.find_last_of(platform::folder_separators);
  const std::string directory =
      slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  platform::OpenFile file;
  std::string temporary, reason;
  if (!platform::create_temporary_file(directory + "." + base + ".tmp.", file, temporary, reason)) {
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  path_ = path;
  temporary_ = temporary;
  fd_ = file.descriptor;
  watch_for_signals(temporary_);
  return true;
}

void PendingOutput::abandon() {
  if (fd_ < 0) return;
  platform::OpenFile file{fd_};
  std::string ignored;
  platform::close_file(file, ignored);
  platform::remove_file(temporary_.c_str());
  stop_watching();
  fd_ = -1;
}

bool PendingOutput::commit(const std::string& content, std::string& error) {
  if (fd_ < 0) {
    error = "cannot write " + path_ + ": no temporary file";
    return false;
  }
  platform::OpenFile file{fd_};
  std::string reason;
  // The temporary file is created readable by its owner alone; the model
  // gets the permissions of any new file.
  if (!platform::write_all(file, content.data(), content.size(), reason) ||
      !platform::give_default_permissions(file, reason) || !platform::flush_to_disk(file, reason)) {
    error = "cannot write " + path_ + ": " + reason;
    abandon();
    return false;
  }
  fd_ = -1;
  if (!platform::close_file(file, reason) || !platform::replace_file(temporary_, path_, reason)) {
    error = "cannot write " + path_ + ": " + reason;
    platform::remove_file(temporary_.c_str());
    stop_watching();
    return false;
  }
  stop_watching();
  return true;
}

bool write_file_atomically(const std::string& path, const std::string& content,
                           std::string& error) {
  PendingOutput output;
  return output.open(path, error) && output.commit(content, error);
}

}  // namespace kt::io
