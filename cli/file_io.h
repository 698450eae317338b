// Reading an input file whole, and writing an output file so that it either
// appears complete or not at all.
#pragma once

#include <string>

namespace kt::cli {

// The file's bytes into `text`; false with a message naming the file when
// it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& text, std::string& error);

// Writes `content` to a temporary file in the directory of `path`, flushes
// it to disk and renames it over `path`.  On any failure the temporary file
// is removed, `path` is left as it was, and the message names the file.
bool write_file_atomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace kt::cli
