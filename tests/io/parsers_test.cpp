// pairfit's parsers on buffers: both data formats, every class of bad
// input with its file and line, and the model file's exact round trip.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/model_file.h"
#include "io/numbers.h"
#include "io/text_input.h"

namespace kt::io {
namespace {

std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

TEST(DataFiles, ReadTheSamePatternsFromCsvAndLibsvm) {
  // Three patterns of three features; LIBSVM leaves the zeros out, writes
  // +1 for a target and may carry comments; CSV has a header, CRLF line
  // ends, spaces and a blank line.
  const std::string csv = "x1, x2, x3, y\r\n0.5,0,-2,+1\r\n\r\n0,0,0,-1\r\n1e-3, 2.25 ,0,3\r\n";
  const std::string svm = "# three patterns\n+1 1:0.5 3:-2\n-1\n\n3 1:1e-3 2:2.25  # last\n";
  // The default shape takes the number of features from the file and requires targets. Here CSV
  // has four columns, so three features and a target; LIBSVM gets d = 3 from its largest index.
  const DataResult a = parse_csv(csv, "a.csv", {});
  const DataResult b = parse_libsvm(svm, "b.svm", {});
  ASSERT_TRUE(a.data) << a.error;
  ASSERT_TRUE(b.data) << b.error;
  for (const DataSet* data : {&*a.data, &*b.data}) {
    EXPECT_EQ(data->d, 3);
    EXPECT_EQ(data->n, 3);
    EXPECT_TRUE(data->has_targets);
    // X holds one pattern after another, three values each; features that LIBSVM leaves out must
    // come back as +0.0.
    EXPECT_EQ(bits(data->X), bits({0.5, 0, -2, 0, 0, 0, 1e-3, 2.25, 0}));
    EXPECT_EQ(data->y, (std::vector<double>{1, -1, 3}));
  }
  // With the features given, prediction files may have no targets.
  DataShape shape{3, false};
  // Three fields equal the three features asked for, so no column is left over as a target.
  const DataResult c = parse_csv("1,2,3\n4,5,6\n", "c.csv", shape);
  ASSERT_TRUE(c.data) << c.error;
  EXPECT_FALSE(c.data->has_targets);
  EXPECT_EQ(c.data->X, (std::vector<double>{1, 2, 3, 4, 5, 6}));
  // A line whose first item already has a colon carries no target. "2:7" becomes 0, 7, 0 and "1:1
  // 3:2" becomes 1, 0, 2.
  const DataResult s = parse_libsvm("2:7\n1:1 3:2\n", "s.svm", shape);
  ASSERT_TRUE(s.data) << s.error;
  EXPECT_FALSE(s.data->has_targets);
  EXPECT_EQ(s.data->X, (std::vector<double>{0, 7, 0, 1, 0, 2}));
}

TEST(DataFiles, ChooseTheFormatByExtensionThenByTheFirstLine) {
  // The first two texts look like the other format, so these checks show that a known extension
  // wins, whatever its case.
  EXPECT_EQ(choose_format("a.CSV", "1 1:2"), DataFormat::csv);
  EXPECT_EQ(choose_format("dir.svm/a.libsvm", "1,2"), DataFormat::libsvm);
  // Without a telling extension, blank and comment lines are skipped and the first remaining line
  // decides: index:value pairs mean LIBSVM, and a lone number counts as CSV.
  EXPECT_EQ(choose_format("heart_scale", "\n# c\n+1 1:0.7 2:1\n"), DataFormat::libsvm);
  EXPECT_EQ(choose_format("data.txt", "1.5,2\n"), DataFormat::csv);
  EXPECT_EQ(choose_format("data.txt", "-1\n"), DataFormat::csv);
}

TEST(DataFiles, RefuseBadInputNamingFileAndLine) {
  struct Case {
    const char* what;
    bool libsvm;
    DataShape shape;
    const char* text;
    const char* message;  // the whole message must contain it
  };
  const DataShape two_features{2, false};
  const Case cases[] = {
      {"empty csv", false, {}, "", "f: no data"},
      {"blank csv", false, {}, "\n \n", "f: no data"},
      {"header only", false, {}, "a,b,y\n", "f: no data"},
      {"empty libsvm", true, {}, "# nothing\n", "f: no data"},
      {"malformed number", false, {}, "1,2,3\n4,5x,6\n", "f:2: malformed number '5x' in column 2"},
      {"empty field", false, {}, "1,,3\n", "f:1: empty field in column 2"},
      {"infinite value", false, {}, "1,inf,3\n", "f:1: malformed number 'inf'"},
      {"NaN target", false, {}, "1,2\n3,nan\n", "f:2: malformed number 'nan' in column 2"},
      {"out of range", false, {}, "1,1e999\n", "f:1: malformed number '1e999'"},
      {"mixed header", false, {}, "x,2,y\n", "f:1: malformed number 'x' in column 1"},
      {"ragged rows", false, {}, "1,2,3\n\n4,5\n", "f:3: 2 fields, expected 3 as on line 1"},
      {"longer row", false, {}, "1,2\n4,5,6\n", "f:2: 3 fields, expected 2 as on line 1"},
      {"no feature", false, {}, "1\n2\n", "f:1: 1 field"},
      {"wrong width", false, two_features, "1,2,3,4\n", "f:1: 4 fields, expected 3"},
      {"index 0", true, {}, "1 0:2\n", "f:1: malformed index '0'"},
      {"negative index", true, {}, "1 -2:2\n", "f:1: malformed index '-2'"},
      {"fractional index", true, {}, "1 1.5:2\n", "f:1: malformed index '1.5'"},
      {"named index", true, {}, "1 qid:2 1:1\n", "f:1: malformed index 'qid'"},
      {"huge index", true, {}, "1 99999999999:1\n", "f:1: malformed index '99999999999'"},
      {"indices descending", true, {}, "1 1:1\n2 3:1 2:1\n", "f:2: index 2 after index 3"},
      {"index repeated", true, {}, "1 2:1 2:1\n", "f:1: index 2 after index 2"},
      {"index beyond features", true, two_features, "1 1:1\n1 3:1\n", "f:2: index 3 beyond the 2"},
      {"pair without colon", true, {}, "1 1:1 7\n", "f:1: expected index:value, not '7'"},
      {"malformed value", true, {}, "1 1:0x10\n", "f:1: malformed number '0x10' for index 1"},
      {"malformed target", true, {}, "one 1:1\n", "f:1: malformed target 'one'"},
      {"missing target", true, {}, "1 1:1\n2:1\n", "f:2: no target here, but line 1 has one"},
      {"no target to train on", true, {}, "1:1\n", "f:1: no target"},
      {"a dense matrix too large", true, DataShape{-1, true, 1000}, "1 1:1\n1 600:1\n", "too many values"},
  };
  for (const Case& c : cases) {
    const DataResult r = c.libsvm ? parse_libsvm(c.text, "f", c.shape) : parse_csv(c.text, "f", c.shape);
    EXPECT_FALSE(r.data) << c.what;
    // The message is searched for as a substring, so text around the expected part may change
    // without failing the test.
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.what << ": " << r.error;
  }
}

TEST(DataFiles, ReadMemorySizes) {
  // Suffixes are powers of 1024 in either case, and a fraction is allowed: 64M is 67108864. A
  // number without a suffix is taken as it stands.
  EXPECT_EQ(parse_memory_size("64M"), 64.0 * 1024 * 1024);
  EXPECT_EQ(parse_memory_size("512k"), 512.0 * 1024);
  EXPECT_EQ(parse_memory_size("1.5G"), 1.5 * 1024 * 1024 * 1024);
  EXPECT_EQ(parse_memory_size("1000"), 1000.0);
  EXPECT_EQ(parse_memory_size("0"), 0.0);
  // An empty number, a sign below zero, overflow, NaN, an unknown letter, a space and a two-letter
  // suffix must all give no value.
  for (const char* bad : {"", "M", "-1M", "12Q", "1e999", "nan", "64 M", "64MB"})
    EXPECT_FALSE(parse_memory_size(bad)) << bad;
}

// The values are chosen for what decimal text or == could lose.
// RefusesOtherVersionsAndDamagedFiles also searches for the written form of several of them, such
// as "-0x0p+0" for the bias, 1/7 as 0x1.2492492492492p-3 and -2.5 as the last value, so changing
// them here means changing its table as well.
Model sample_model() {
  Model m;
  m.trainer = "pairfit_maxgain";
  m.d = 2;
  m.n = 3;
  m.kernel_scale = 0.1;
  m.bias = -0.0;
  m.ridge = 1.0 / 3.0;
  m.tol = 1e-300;
  m.cache_budget = std::numeric_limits<double>::infinity();
  m.alpha = {std::numeric_limits<double>::denorm_min(), -1e308, std::nan("")};
  m.X = {0.1, -0.0, 5e-324, 1.0 / 7.0, std::numeric_limits<double>::max(), -2.5};
  return m;
}

TEST(ModelFile, RoundTripsEveryBit) {
  // Negative zero, subnormals, the largest double, NaN and infinity all
  // come back with the bits they had.
  const Model m = sample_model();
  const std::string text = format_model(m);
  const ModelResult r = parse_model(text, "m");
  ASSERT_TRUE(r.model) << r.error;
  EXPECT_EQ(r.model->trainer, m.trainer);
  EXPECT_EQ(r.model->d, m.d);
  EXPECT_EQ(r.model->n, m.n);
  // The infinite cache_budget must be accepted here, although kernel_scale has to be finite.
  EXPECT_EQ(bits({r.model->kernel_scale, r.model->bias, r.model->ridge, r.model->tol, r.model->cache_budget}),
            bits({m.kernel_scale, m.bias, m.ridge, m.tol, m.cache_budget}));
  EXPECT_EQ(bits(r.model->alpha), bits(m.alpha));
  EXPECT_EQ(bits(r.model->X), bits(m.X));
  // Writing the parsed model again must give identical text, so each value has one written form.
  EXPECT_EQ(format_model(*r.model), text);
  EXPECT_EQ(text.rfind("pairfit-model 1\ntrainer pairfit_maxgain\nfeatures 2\npatterns 3\n", 0), 0u);
}

TEST(ModelFile, RefusesOtherVersionsAndDamagedFiles) {
  const std::string good = format_model(sample_model());
  // Changes the first occurrence in a fresh copy of the good text. If the searched text is absent,
  // find gives npos and replace throws, so a stale row cannot pass unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The file up to the end of its second pattern line.
  const std::string body = good.substr(0, good.find("end\n"));
  // body ends in a newline; searching from size() - 2 skips it and finds the one before the last
  // pattern line. Keeping that newline leaves two whole pattern lines.
  const std::string two_patterns = body.substr(0, body.rfind('\n', body.size() - 2) + 1);
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "m: empty file"},
      {"another program's file", "1,2,3\n", "m:1: not a pairfit model"},
      {"version 2", replaced("pairfit-model 1", "pairfit-model 2"), "m:1: model format version 2; this program reads version 1"},
      {"no version", replaced("pairfit-model 1", "pairfit-model"), "m:1: model format version missing"},
      {"misspelt key", replaced("features", "feature"), "m:3: expected 'features <value>'"},
      {"malformed count", replaced("patterns 3", "patterns 3x"), "m:4: malformed count '3x'"},
      {"no pattern", replaced("patterns 3", "patterns 0"), "m:4: a model needs at least 1 pattern"},
      {"malformed setting", replaced("bias -0x0p+0", "bias 0x1.gp0"), "m:6: malformed number '0x1.gp0' for bias"},
      {"negative kernel_scale", replaced("kernel_scale 0x", "kernel_scale -0x"), "m:5: kernel_scale must be finite"},
      {"short pattern line", replaced(" -0x1.4p+1\n", "\n"), "m:13: 2 values, expected 3"},
      {"malformed value", replaced("0x1.2492492492492p-3", "0x1.2492492492492q-3"), "m:12: malformed number"},
      {"truncated", good.substr(0, good.find("end\n") - 10), "m:13:"},
      {"truncated at a line end", two_patterns, "m: truncated model: 2 of 3 pattern lines"},
      {"no end", replaced("end\n", ""), "m:13: expected 'end'"},
      {"text after end", good + "0x1p+0\n", "m:15: text after 'end'"},
  };
  for (const Case& c : cases) {
    const ModelResult r = parse_model(c.text, "m");
    EXPECT_FALSE(r.model) << c.what;
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.what << ": " << r.error;
  }
}

}  // namespace
}  // namespace kt::io
