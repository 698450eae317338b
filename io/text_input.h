// Parsers of pairfit's input files: data in CSV or the LIBSVM text format,
// and the model file (model_file.h).  Every parser is a plain function over
// a buffer that neither reads files, nor prints, nor throws on bad input:
// it returns either the parsed value or a message "SOURCE:LINE: what", so
// that a fuzzer can call it on arbitrary bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt::io {

// Patterns and targets as the trainers take them.
struct DataSet {
  std::int32_t d = 0;     // features
  std::int32_t n = 0;     // patterns
  std::vector<double> X;  // d by n, one pattern per column, column after column
  std::vector<double> y;  // n targets when has_targets, else empty
  bool has_targets = false;
};

// What the caller expects of a data file.
struct DataShape {
  // The number of features, or -1 to take it from the file (training).
  std::int32_t features = -1;
  // Training needs a target on every line; prediction takes files with
  // targets on every line or on none.
  bool targets_required = true;
  // Refuse a file whose dense X would hold more values than this (a sparse
  // LIBSVM line with one large index is enough to ask for gigabytes).
  std::int64_t max_values = std::int64_t{1} << 31;
};

struct DataResult {
  std::optional<DataSet> data;  // set on success
  std::string error;            // "SOURCE:LINE: what" otherwise
};

enum class DataFormat { csv, libsvm };

// By the file's extension (.csv; .svm, .libsvm, .svmlight), otherwise by its
// first line that is neither blank nor a comment: a token holding ':' makes
// it LIBSVM, anything else CSV.
DataFormat choose_format(std::string_view path, std::string_view text);

// Comma-separated values, one pattern per line, the target in the last
// column.  Blank lines are skipped; the first line is a header when none of
// its fields is a number.  Every field of every other line must be a finite
// number, and every line must have as many fields as the first data line.
// With shape.features set, lines have features + 1 fields (the target
// last), or exactly features fields when targets are not required.
DataResult parse_csv(std::string_view text, std::string_view source, const DataShape& shape);

// The LIBSVM text format: "target index:value index:value ...", indices
// 1-based and strictly ascending, the features not listed being 0.  Blank
// lines and text from '#' to the end of a line are skipped.  A line whose
// first token is a pair has no target.  Without shape.features, d is the
// largest index in the file; with it, indices beyond it are refused.
DataResult parse_libsvm(std::string_view text, std::string_view source, const DataShape& shape);

// Either parser, as choose_format picks it.
DataResult parse_data(std::string_view path, std::string_view text, const DataShape& shape);

}  // namespace kt::io
