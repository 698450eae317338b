/*
 * Reads whole files and provides the steps for writing a file under a temporary name and moving it
 * into place. create_temporary_file stores the open descriptor in an OpenFile, which write_all,
 * flush_to_disk and close_file then use; replace_file and remove_file work on paths. Functions
 * that take a `reason` fill it when the system refuses a call and leave it alone on success.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include "platform/win32_api.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kt::platform {

namespace {

// Must run before any other call that can change errno, hence before the descriptor is closed on
// an error path.
std::string errno_reason() { return std::strerror(errno); }

#if defined(_WIN32)

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return std::wstring();
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The system's message for a Win32 error code, without its final period
// and line end, as strerror gives it.
std::string system_reason(DWORD code) {
  char buffer[512];
  // No arguments are passed for placeholders such as %1, so the flag to ignore inserts is needed.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                code, 0, buffer, sizeof buffer, nullptr);
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' ||
                        buffer[length - 1] == '.' || buffer[length - 1] == ' '))
    --length;
  if (length == 0) return "system error " + std::to_string(code);
  return std::string(buffer, length);
}

int open_for_reading(const std::string& path) {
  // Binary mode keeps line ends and Ctrl-Z bytes as they are in the file.
  return _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool is_directory(int descriptor) {
  struct _stat64 info {};
  return _fstat64(descriptor, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR;
}

int read_some(int descriptor, char* buffer, unsigned size) {
  return _read(descriptor, buffer, size);
}

int close_descriptor(int descriptor) { return _close(descriptor); }

#else

int open_for_reading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool is_directory(int descriptor) {
  struct stat info {};
  return ::fstat(descriptor, &info) == 0 && S_ISDIR(info.st_mode);
}

long read_some(int descriptor, char* buffer, std::size_t size) {
  return static_cast<long>(::read(descriptor, buffer, size));
}

int close_descriptor(int descriptor) { return ::close(descriptor); }

mode_t default_mode() {
  // umask can be read only by setting it, so the next call puts the old value back. A mask of 022
  // gives permissions 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

#endif

}  // namespace

ReadOutcome read_whole_file(const std::string& path, std::string& text, std::string& reason) {
  const int descriptor = open_for_reading(path);
  if (descriptor < 0) {
#if defined(_WIN32)
    // The C library cannot open a directory at all; say so as elsewhere.
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // Only explains an open that has already failed; a path that does not exist has no attributes
    // and falls through to errno.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return ReadOutcome::is_directory;
#endif
    reason = errno_reason();
    return ReadOutcome::cannot_open;
  }
  // On POSIX systems a directory opens for reading without error and only the read fails. Testing
  // the descriptor, not the path, looks at the very file that was opened.
  if (is_directory(descriptor)) {
    close_descriptor(descriptor);
    return ReadOutcome::is_directory;
  }
  // Cleared only once a file is open, so earlier failures leave the caller's text alone; after a
  // failed read it holds the part read so far.
  text.clear();
  char buffer[1 << 16];
  for (;;) {
    const auto got = read_some(descriptor, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal arrived before any byte was read, so repeating the call loses nothing.
      if (errno == EINTR) continue;
      reason = errno_reason();
      close_descriptor(descriptor);
      return ReadOutcome::cannot_read;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close_descriptor(descriptor);
  return ReadOutcome::read;
}

bool create_temporary_file(const std::string& prefix, OpenFile& file, std::string& path,
                           std::string& reason) {
#if defined(_WIN32)
  // No mkstemp: random names from the clock, the process and a counter,
  // created exclusively until one is new.
  static std::uint64_t counter = 0;
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter changes the bits between attempts even when the tick count has not moved on.
    std::uint64_t bits = GetTickCount64() * 0x9E3779B97F4A7C15ull ^
                         (std::uint64_t{GetCurrentProcessId()} << 20) ^
                         (++counter * 0xBF58476D1CE4E5B9ull);
    std::string name = prefix;
    // Takes six digits in base 36, lowest first: bits of 37 would give "bbaaaa".
    for (int k = 0; k < 6; ++k) {
      name += letters[bits % 36];
      bits /= 36;
    }
    // With _O_EXCL the open fails if the name exists, so another file is never overwritten.
    const int descriptor =
        _wopen(wide(name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
    if (descriptor >= 0) {
      file.descriptor = descriptor;
      path = name;
      return true;
    }
    // Only a name already taken is worth another attempt; a missing folder, say, would fail each
    // time.
    if (errno != EEXIST) break;
  }
  reason = errno_reason();
  return false;
#else
  std::string pattern = prefix + "XXXXXX";
  // mkstemp writes the chosen name over the six X characters, so it needs a writable,
  // null-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int descriptor = ::mkstemp(name.data());
  if (descriptor < 0) {
    reason = errno_reason();
    return false;
  }
  ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  file.descriptor = descriptor;
  path = name.data();
  return true;
#endif
}

bool write_all(OpenFile file, const char* data, std::size_t size, std::string& reason) {
  std::size_t written = 0;
  while (written < size) {
#if defined(_WIN32)
    // _write takes an unsigned count and returns an int, so a piece is at most 2^30 bytes; 3 GiB
    // take at least three calls.
    const std::size_t left = size - written;
    const int put = _write(file.descriptor, data + written,
                           static_cast<unsigned>(left < (1u << 30) ? left : (1u << 30)));
#else
    const ssize_t put = ::write(file.descriptor, data + written, size - written);
#endif
    if (put < 0) {
      if (errno == EINTR) continue;
      reason = errno_reason();
      return false;
    }
    // A call may take fewer bytes than offered; the loop goes on from the first byte not yet
    // written.
    written += static_cast<std::size_t>(put);
  }
  return true;
}

bool give_default_permissions(OpenFile file, std::string& reason) {
#if defined(_WIN32)
  (void)file;
  (void)reason;
  return true;
#else
  // mkstemp creates the file for its owner alone; this gives it the permissions an ordinary new
  // file would have.
  if (::fchmod(file.descriptor, default_mode()) == 0) return true;
  reason = errno_reason();
  return false;
#endif
}

bool give_default_permissions(const std::string& path, std::string& reason) {
#if defined(_WIN32)
  (void)path;
  (void)reason;
  return true;
#else
  if (::chmod(path.c_str(), default_mode()) == 0) return true;
  reason = errno_reason();
  return false;
#endif
}

bool flush_to_disk(OpenFile file, std::string& reason) {
#if defined(_WIN32)
  // Both calls wait until the system has passed the file's data on to the device, which closing
  // alone does not do.
  if (_commit(file.descriptor) == 0) return true;
#else
  if (::fsync(file.descriptor) == 0) return true;
#endif
  reason = errno_reason();
  return false;
}

bool close_file(OpenFile& file, std::string& reason) {
  const int descriptor = file.descriptor;
  // Forgotten even when the close fails, so a second call does not close a number that may by then
  // belong to another file; it just returns true.
  file.descriptor = -1;
  if (descriptor < 0 || close_descriptor(descriptor) == 0) return true;
  reason = errno_reason();
  return false;
}

bool replace_file(const std::string& from, const std::string& to, std::string& reason) {
#if defined(_WIN32)
  // The flags allow no copying, so a move to another volume fails. The error comes from
  // GetLastError, since Win32 calls do not set errno.
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  reason = system_reason(GetLastError());
  return false;
#else
  // rename replaces an existing target in one step, so others see the old file or the new one;
  // across file systems it fails.
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  reason = errno_reason();
  return false;
#endif
}

void remove_file(const char* path) {
#if defined(_WIN32)
  // A fixed buffer avoids allocating. A path that does not fit with its null makes the conversion
  // return 0, and nothing is deleted.
  wchar_t name[4096];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, name, 4096) > 0) DeleteFileW(name);
#else
  ::unlink(path);
#endif
}

}  // namespace kt::platform
