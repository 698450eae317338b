// Files as the programs use them: an input read whole, and an output made
// in a temporary file beside its target, flushed to disk and then moved
// over the target in one step, so that the target is always either the old
// file or the new one.  Paths are UTF-8; on Windows they are converted to
// the system's wide form.  A failure comes with the system's reason.
#pragma once

#include <cstddef>
#include <string>

namespace kt::platform {

// The characters that end a folder's name in a path.
#if defined(_WIN32)
inline constexpr const char* folder_separators = "/\\";
#else
inline constexpr const char* folder_separators = "/";
#endif

enum class ReadOutcome { read, cannot_open, is_directory, cannot_read };

// The file's bytes into `text`, unchanged (no line-end translation).
ReadOutcome read_whole_file(const std::string& path, std::string& text, std::string& reason);

// An open file of this process, by the C library's descriptor.
struct OpenFile {
  int descriptor = -1;
};

// Creates a new file named `prefix` followed by six random characters, open
// for writing and readable by its owner alone; `path` gets its name.
bool create_temporary_file(const std::string& prefix, OpenFile& file, std::string& path,
                           std::string& reason);

// Writes all of `size` bytes, resuming after interruptions.
bool write_all(OpenFile file, const char* data, std::size_t size, std::string& reason);

// Gives the file the permissions a newly created file gets by default
// (0666 under the umask); nothing on Windows, where files have no such bits.
bool give_default_permissions(OpenFile file, std::string& reason);
bool give_default_permissions(const std::string& path, std::string& reason);

// Flushes the file's content to the disk.
bool flush_to_disk(OpenFile file, std::string& reason);

// Closes the file; `file` is closed afterwards even when this fails.
bool close_file(OpenFile& file, std::string& reason);

// Moves `from` over `to` in one step, replacing `to` when it exists (on
// Windows, where rename refuses to, MoveFileEx with MOVEFILE_REPLACE_EXISTING).
bool replace_file(const std::string& from, const std::string& to, std::string& reason);

// Removes a file; safe to call from a signal handler on POSIX systems.
void remove_file(const char* path);

}  // namespace kt::platform
