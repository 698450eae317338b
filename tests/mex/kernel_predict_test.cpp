// kernel_predict loaded into our own host: its values against the core's
// kernel bit for bit, the fitted values of each trainer, the bad calls it
// refuses and the scratch memory it gives back.
#include <bit>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/kernel/numeric_core.h"
#include "mexhost.h"
#include "tests/support/environment.h"

namespace {

using mexhost::ArrayPtr;

// Only the refusal cases use these two: a kernel_scale that is NaN or infinite must be turned away
// just as a negative one is.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The directory and the suffix are macros supplied by the build, so the same test source finds the
// modules wherever they were put and whatever extension they carry.
std::string module_path(const std::string& name) {
  return std::string(KT_MEX_HOST_DIR) + "/" + name + KT_MEX_HOST_SUFFIX;
}

// d by n patterns of exact binary fractions, spread so that the kernel
// values stay well away from 0 and 1.
std::vector<double> patterns(std::int32_t d, std::int32_t n, int seed) {
  // The values lie column by column, all d features of pattern 0 first, which is the layout both
  // make_double and the core's kernel read. Each is a remainder 0..10 over 8, less 0.625, so it
  // lies in [-0.625, 0.625]: k = 1, j = 2, seed = 0 gives 13 % 11 = 2, hence 0.25 - 0.625 =
  // -0.375. With d = 0 or n = 0 the result is empty.
  std::vector<double> X;
  for (std::int32_t j = 0; j < n; ++j)
    for (std::int32_t k = 0; k < d; ++k) X.push_back(((k * 7 + j * 3 + seed) % 11) / 8.0 - 0.625);
  return X;
}

// Coefficients of both signs between -1.3 and about 1.37; j = 2 gives 10 % 9 = 1, so 1/3 - 1.3.
// Unlike the patterns they are not exact binary fractions, so the products round and a sum taken
// in another order may end in other bits.
std::vector<double> coefficients(std::int32_t n) {
  std::vector<double> alpha;
  for (std::int32_t j = 0; j < n; ++j) alpha.push_back(((j * 5) % 9) / 3.0 - 1.3);
  return alpha;
}

// f[i] = sum over j ascending of alpha[j] * K(j, n + i), then + bias, with K
// the core's gaussian_kernel on the n + m patterns [X Z]: column n + i is z_i.
std::vector<double> core_predictions(const std::vector<double>& X, const std::vector<double>& Z,
                                     std::int32_t d, std::int32_t m, const std::vector<double>& alpha,
                                     double bias, double kernel_scale) {
  // gaussian_kernel takes two column indices into one array, so training and new patterns have to
  // sit side by side. X must hold exactly d * alpha.size() values, or column n would not be the
  // first column of Z.
  std::vector<double> joined = X;
  joined.insert(joined.end(), Z.begin(), Z.end());
  const auto n = static_cast<std::int32_t>(alpha.size());
  std::vector<double> sq_norms(static_cast<std::size_t>(n + m));
  kt::compute_sq_norms(joined.data(), d, n + m, sq_norms.data());
  std::vector<double> f;
  for (std::int32_t i = n; i < n + m; ++i) {
    // Floating-point addition is not associative: the ascending order of j, the start from 0.0 and
    // the bias added last are all part of the expected result. Starting the sum from the bias
    // could change the last bits and fail the comparison.
    double sum = 0.0;
    for (std::int32_t j = 0; j < n; ++j)
      sum = sum + alpha[static_cast<std::size_t>(j)] *
                      kt::gaussian_kernel(kernel_scale, j, i, d, joined.data(), sq_norms.data());
    f.push_back(sum + bias);
  }
  return f;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 count as different, and
// a NaN equals a NaN with the same bits instead of failing against itself.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

// Position in owned is position in the call. list() hands out borrowed pointers, so the Arguments
// object must stay alive until the call that uses the list has returned.
struct Arguments {
  std::vector<ArrayPtr> owned;
  std::vector<const mxArray*> list() const {
    std::vector<const mxArray*> args;
    for (const ArrayPtr& a : owned) args.push_back(a.get());
    return args;
  }
};

Arguments predict_arguments(std::int32_t d, std::int32_t m, const std::vector<double>& X,
                            const std::vector<double>& alpha, double bias, double kernel_scale,
                            const std::vector<double>& Z) {
  // The number of training patterns is not passed separately but read off alpha, which fixes both
  // the column count of X and the length of the alpha column.
  const auto ud = static_cast<std::size_t>(d);
  Arguments a;
  a.owned.push_back(mexhost::make_double(ud, alpha.size(), X));
  a.owned.push_back(mexhost::make_double(alpha.size(), 1, alpha));
  a.owned.push_back(mexhost::make_scalar(bias));
  a.owned.push_back(mexhost::make_scalar(kernel_scale));
  a.owned.push_back(mexhost::make_double(ud, static_cast<std::size_t>(m), Z));
  return a;
}

// Sets KT_THREADS (or unsets it, for null) for one scope.
class ThreadSetting {
 public:
  // The old value is copied into a string before set() runs, because changing the environment may
  // invalidate the pointer getenv returned. had_ keeps a variable that was set to the empty string
  // apart from one that was not set at all.
  explicit ThreadSetting(const char* value) {
    if (const char* old = std::getenv("KT_THREADS")) {
      previous_ = old;
      had_ = true;
    }
    set(value);
  }
  // Restoring in the destructor also covers a scope left early by an exception or a failed ASSERT,
  // so a thread count never reaches the next test.
  ~ThreadSetting() { set(had_ ? previous_.c_str() : nullptr); }
  // A copy would restore the variable a second time, at a moment unrelated to the scope it was
  // meant for.
  ThreadSetting(const ThreadSetting&) = delete;
  ThreadSetting& operator=(const ThreadSetting&) = delete;

 private:
  static void set(const char* value) {
    if (value == nullptr)
      kt::testing::clear_environment("KT_THREADS");
    else
      kt::testing::set_environment("KT_THREADS", value);
  }
  std::string previous_;
  bool had_ = false;
};

// GoogleTest builds a new fixture object for each test, so the module member is constructed afresh
// for each of them.
class KernelPredict : public ::testing::Test {
 protected:
  mexhost::Module module{module_path("kernel_predict")};
};

TEST_F(KernelPredict, GivesTheCoresExpansionBitForBit) {
  // At the training patterns, at new ones, with one feature, with none, with
  // no new pattern at all; each against the sum formed from gaussian_kernel.
  struct Case {
    // With at_training_patterns set, Z is X itself, so m must equal n in such a case.
    std::int32_t d, n, m;
    double bias, kernel_scale;
    bool at_training_patterns;
    int nlhs;
  };
  // The edges covered are kernel_scale 0 with a single training pattern, d = 0 where patterns have
  // no features, m = 0 where the result is a 0 by 1 column, and nlhs = 0, where the first output
  // must still be there.
  for (const Case& c : {Case{3, 17, 17, 0.375, 0.7, true, 1}, Case{3, 17, 9, -2.5, 0.7, false, 1},
                        Case{1, 5, 40, 0.0, 2.0, false, 0}, Case{4, 1, 3, 1.0, 0.0, false, 1},
                        Case{0, 4, 2, 0.5, 0.3, false, 1}, Case{2, 6, 0, 0.5, 0.3, false, 1}}) {
    const std::vector<double> X = patterns(c.d, c.n, 0);
    const std::vector<double> Z = c.at_training_patterns ? X : patterns(c.d, c.m, 4);
    const std::vector<double> alpha = coefficients(c.n);
    const Arguments args = predict_arguments(c.d, c.m, X, alpha, c.bias, c.kernel_scale, Z);
    const mexhost::CallResult result = mexhost::call(module, c.nlhs, args.list());
    const std::string where = "d " + std::to_string(c.d) + " n " + std::to_string(c.n) + " m " +
                              std::to_string(c.m);
    ASSERT_EQ(mexhost::dims(result.outputs[0].get()),
              (std::vector<std::size_t>{static_cast<std::size_t>(c.m), 1}))
        << where;
    EXPECT_EQ(bits(mexhost::real_values(result.outputs[0].get())),
              bits(core_predictions(X, Z, c.d, c.m, alpha, c.bias, c.kernel_scale)))
        << where;
    // Both squared-norm arrays are taken from the host and given back.
    EXPECT_TRUE(result.record.clean()) << where << "\n" << result.record.summary();
    // The count is 2 in the empty cases as well: with d = 0 or m = 0 both arrays are still
    // requested and released.
    EXPECT_EQ(result.record.callocs, 2u) << where;
    EXPECT_EQ(result.record.frees, 2u) << where;
    EXPECT_TRUE(result.record.printed.empty()) << where;
  }
}

TEST_F(KernelPredict, GivesTheSameBitsAtEveryThreadCount) {
  // Large enough for the call to start threads (m * n above the minimum
  // work of several workers), m not a multiple of any block.
  const std::int32_t d = 3, n = 700, m = 1001;
  // Here m * n is 700700 kernel values. The expected bits come once from the plain loop in
  // core_predictions, not from a one-thread call, so an error shared by all thread counts would
  // show too.
  const std::vector<double> X = patterns(d, n, 0), Z = patterns(d, m, 5), alpha = coefficients(n);
  const Arguments args = predict_arguments(d, m, X, alpha, -0.75, 0.45, Z);
  const std::vector<std::uint64_t> expected = bits(core_predictions(X, Z, d, m, alpha, -0.75, 0.45));
  // The cast gives the first element the type const char*; a bare nullptr beside string literals
  // would leave the list without a single element type. Null leaves the variable unset, while ""
  // sets it to nothing, and both must work.
  for (const char* threads : {static_cast<const char*>(nullptr), "", "1", "2", "3", "7", "16", "all"}) {
    const ThreadSetting setting(threads);
    const mexhost::CallResult result = mexhost::call(module, 1, args.list());
    const std::string where = threads == nullptr ? "KT_THREADS unset" : std::string("KT_THREADS=") + threads;
    EXPECT_EQ(bits(mexhost::real_values(result.outputs[0].get())), expected) << where;
    EXPECT_TRUE(result.record.clean()) << where << "\n" << result.record.summary();
    // The scratch requested from the host does not grow with the number of workers.
    EXPECT_EQ(result.record.callocs, 2u) << where;
  }
}

// A long call goes in blocks of 2^26 / n columns of Z (16384 at n = 4096)
// and looks for Ctrl-C after each but the last: the blocks give the bits of
// calls on pieces that straddle their bounds, and a Ctrl-C ends the call
// after whole blocks, with everything released.
TEST_F(KernelPredict, StopsAtCtrlCBetweenBlocksThatChangeNoBit) {
  const ThreadSetting setting("all");
  const std::int32_t d = 1, n = 4096, m = 40000, piece = 10000;
  const std::vector<double> X = patterns(d, n, 0), Z = patterns(d, m, 5), alpha = coefficients(n);
  const Arguments args = predict_arguments(d, m, X, alpha, 0.25, 0.45, Z);
  // Query 0 means no Ctrl-C: the call runs to its end while the host counts how often it was
  // asked.
  mexhost::press_ctrl_c_at_query(0);
  const mexhost::CallResult whole = mexhost::call(module, 1, args.list());
  // 40000 columns split into 16384 + 16384 + 7232, so there are three blocks and two looks, none
  // after the last block.
  EXPECT_EQ(mexhost::interrupt_queries(), 2);
  std::vector<double> pieces;
  // Pieces end at 10000, 20000 and 30000 while blocks end at 16384 and 32768, so the second and
  // fourth pieces each span a block bound. A piece is smaller than a block, and m is a multiple of
  // piece, so the slice of Z never runs past its end.
  for (std::int32_t begin = 0; begin < m; begin += piece) {
    const std::vector<double> part(Z.begin() + begin * d, Z.begin() + (begin + piece) * d);
    const Arguments part_args = predict_arguments(d, piece, X, alpha, 0.25, 0.45, part);
    const std::vector<double> f = mexhost::real_values(mexhost::call(module, 1, part_args.list()).outputs[0].get());
    pieces.insert(pieces.end(), f.begin(), f.end());
  }
  EXPECT_EQ(bits(mexhost::real_values(whole.outputs[0].get())), bits(pieces));

  // Query 1 must report 16384 finished patterns and query 2 must report 32768.
  for (const long long query : {1, 2}) {
    mexhost::press_ctrl_c_at_query(query);
    try {
      mexhost::call(module, 1, args.list());
      ADD_FAILURE() << "query " << query << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), "kernel_predict:interrupted");
      EXPECT_EQ(std::string(error.what()), "kernel_predict: Prediction interrupted after " +
                                               std::to_string(16384 * query) + " of 40000 patterns.");
    }
    // The call threw, so there is no CallResult to inspect; the record of the failed call is
    // fetched from the host instead.
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << record.summary();
    EXPECT_EQ(record.arrays_created, record.arrays_destroyed);
    // The key press must be used up by the call it ended, or it would interrupt whichever call
    // comes next.
    EXPECT_FALSE(mexhost::interrupt_pending());
  }
}

TEST_F(KernelPredict, RefusesABadThreadCountBeforeAllocating) {
  // Parsing is strict: blanks, signs, fractions, hexadecimal and other spellings are refused, so
  // "ALL" fails although "all" is accepted. The other arguments are valid, which leaves the
  // variable as the only cause of the error.
  for (const char* threads : {"0", "-2", "two", "1.5", " 2", "2 ", "+3", "ALL", "0x4"}) {
    const ThreadSetting setting(threads);
    const Arguments args = predict_arguments(2, 3, patterns(2, 4, 0), coefficients(4), 0.5, 0.7, patterns(2, 3, 2));
    try {
      mexhost::call(module, 1, args.list());
      ADD_FAILURE() << "KT_THREADS=" << threads << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), std::string("kernel_predict:badThreadCount")) << threads;
      EXPECT_NE(std::string(error.what()).find("KT_THREADS"), std::string::npos) << error.what();
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_EQ(record.callocs, 0u) << threads;
    EXPECT_EQ(record.arrays_created, 0u) << threads;
  }
}

TEST_F(KernelPredict, ReproducesEachTrainersFitWithinItsTolerance) {
  // Every trainer stops with |f_i + ridge alpha_i - y_i| <= tol at each
  // training pattern (half the gradient's spread for the pair trainers, the
  // residual for conjugate gradients), so the predictions at X must match
  // y - ridge alpha to tol, up to the rounding of the updates.
  const std::int32_t d = 2, n = 30;
  // X has only 11 distinct columns among its 30, since j * 3 % 11 repeats every 11 patterns. The
  // positive ridge keeps the system solvable although equal patterns carry different targets.
  const double kernel_scale = 0.8, ridge = 0.1, tol = 1e-9;
  const std::vector<double> X = patterns(d, n, 1);
  std::vector<double> y;
  for (std::int32_t j = 0; j < n; ++j) y.push_back(std::sin(0.4 * j));
  int trained = 0;
  for (const char* name : {"pairfit_maxviol", "pairfit_maxgain", "krylov_fit"}) {
    // A trainer that was not built is skipped, and the count checked after the loop keeps the test
    // from passing when none of them was found.
    if (!std::filesystem::exists(module_path(name))) continue;
    ++trained;
    const mexhost::Module trainer{module_path(name)};
    Arguments train;
    train.owned.push_back(mexhost::make_double(d, n, X));
    train.owned.push_back(mexhost::make_double(n, 1, y));
    for (double v : {kernel_scale, ridge, tol, 1e9}) train.owned.push_back(mexhost::make_scalar(v));
    const mexhost::CallResult fit = mexhost::call(trainer, 2, train.list());
    const std::vector<double> alpha = mexhost::real_values(fit.outputs[0].get());
    const double bias = mexhost::real_values(fit.outputs[1].get()).at(0);

    // Passing X again as Z turns the prediction into the fitted values f_i that the stopping rule
    // speaks of.
    const Arguments args = predict_arguments(d, n, X, alpha, bias, kernel_scale, X);
    const std::vector<double> f =
        mexhost::real_values(mexhost::call(module, 1, args.list()).outputs[0].get());
    ASSERT_EQ(f.size(), static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < f.size(); ++i)
      EXPECT_LE(std::fabs(f[i] - (y[i] - ridge * alpha[i])), tol + 1e-12) << name << " at " << i;
  }
  EXPECT_GE(trained, 1);
}

TEST_F(KernelPredict, RefusesBadCallsNamingTheArgument) {
  using mexhost::ClassId;
  const std::int32_t d = 2, n = 4;
  auto scalar = [](double v) { return mexhost::make_scalar(v); };
  // One row per refusal: a valid call is altered in a single place, by replacing an argument or by
  // changing the number of inputs or outputs. make may be null only where replace is -1, because
  // calling an empty std::function throws.
  struct BadCall {
    const char* what;
    int replace;  // argument replaced by make(), -1 for none
    std::function<ArrayPtr()> make;
    int nrhs, nlhs;
    const char* reason;
    const char* word;  // the message must contain it
  };
  const std::vector<BadCall> cases = {
      {"four inputs", -1, nullptr, 4, 1, "wrongInputCount", "5 inputs"},
      {"six inputs", 5, [&] { return scalar(1); }, 6, 1, "wrongInputCount", "5 inputs"},
      {"two outputs", -1, nullptr, 5, 2, "tooManyOutputs", "1 output"},
      {"X single", 0, [&] { return mexhost::make_array(ClassId::Single, {2, 4}); }, 5, 1, "badArgument", "X"},
      {"X complex", 0, [&] { return mexhost::make_complex(2, 4, std::vector<double>(8, 1.0), std::vector<double>(8, 1.0)); }, 5, 1, "badArgument", "X"},
      {"X sparse", 0, [&] { return mexhost::make_sparse(2, 4, std::vector<double>(8, 1.0)); }, 5, 1, "badArgument", "X"},
      {"X 3-D", 0, [&] { return mexhost::make_double_nd({2, 2, 2}, std::vector<double>(8, 1.0)); }, 5, 1, "badArgument", "X"},
      {"X without columns", 0, [&] { return mexhost::make_double(2, 0, {}); }, 5, 1, "badArgument", "X"},
      {"alpha too short", 1, [&] { return mexhost::make_double(3, 1, {1, 2, 3}); }, 5, 1, "badArgument", "alpha"},
      {"alpha too long", 1, [&] { return mexhost::make_double(1, 5, {1, 2, 3, 4, 5}); }, 5, 1, "badArgument", "alpha"},
      {"alpha int32", 1, [&] { return mexhost::make_array(ClassId::Int32, {4, 1}); }, 5, 1, "badArgument", "alpha"},
      {"bias of two values", 2, [&] { return mexhost::make_double(1, 2, {1, 2}); }, 5, 1, "badArgument", "bias"},
      {"bias a string", 2, [&] { return mexhost::make_array(ClassId::Char, {1, 1}, {65}); }, 5, 1, "badArgument", "bias"},
      {"kernel_scale empty", 3, [&] { return mexhost::make_double(0, 0, {}); }, 5, 1, "badArgument", "kernel_scale"},
      {"kernel_scale NaN", 3, [&] { return scalar(nan); }, 5, 1, "badArgument", "kernel_scale"},
      {"kernel_scale negative", 3, [&] { return scalar(-0.5); }, 5, 1, "badArgument", "kernel_scale"},
      {"kernel_scale infinite", 3, [&] { return scalar(inf); }, 5, 1, "badArgument", "kernel_scale"},
      {"Z with another row count", 4, [&] { return mexhost::make_double(3, 2, std::vector<double>(6, 0.5)); }, 5, 1, "badArgument", "Z"},
      {"Z a cell", 4, [&] { return mexhost::make_array(ClassId::Cell, {2, 1}); }, 5, 1, "badArgument", "Z"},
      {"Z sparse", 4, [&] { return mexhost::make_sparse(2, 1, {1.0, 0.0}); }, 5, 1, "badArgument", "Z"},
  };
  for (const BadCall& c : cases) {
    Arguments args = predict_arguments(d, 3, patterns(d, n, 0), coefficients(n), 0.5, 0.7, patterns(d, 3, 2));
    if (c.replace >= 0) {
      // Only "six inputs" gets here: index 5 lies past the five valid arguments, so owned grows by
      // an empty slot that the next line fills.
      if (c.replace >= static_cast<int>(args.owned.size())) args.owned.resize(static_cast<std::size_t>(c.replace) + 1);
      args.owned[static_cast<std::size_t>(c.replace)] = c.make();
    }
    std::vector<const mxArray*> list = args.list();
    // This cuts the list to four for "four inputs", dropping Z. In the other rows nrhs already
    // equals the list's length; a larger value would append null pointers.
    list.resize(static_cast<std::size_t>(c.nrhs));
    try {
      mexhost::call(module, c.nlhs, list);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), std::string("kernel_predict:") + c.reason) << c.what;
      const std::string message = error.what();
      // rfind with start 0 can match only at the beginning, so a result of 0 means the message
      // starts with the module's name.
      EXPECT_EQ(message.rfind("kernel_predict: ", 0), 0u) << c.what << ": " << message;
      EXPECT_NE(message.find(c.word), std::string::npos) << c.what << ": " << message;
    }
    // Refused before anything is allocated or created.
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_EQ(record.callocs, 0u) << c.what;
    EXPECT_EQ(record.arrays_created, 0u) << c.what;
  }
}

}  // namespace
