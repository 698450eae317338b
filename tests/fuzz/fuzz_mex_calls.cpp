// libFuzzer target: argument lists built from the input's bytes, passed to
// each deliverable through our own host.  Built with AddressSanitizer and
// UndefinedBehaviorSanitizer, so any out-of-bounds access or undefined
// operation in the module ends the run; on top of that every call must
//  - return, or raise "<name>:<reason>" with a documented reason (a call
//    refused raises before allocating anything),
//  - not write past its result slots or read past its inputs (mexhost::call
//    checks the guard cells and throws ContractError),
//  - release every scratch block and leave no array alive,
//  - hand back max(nlhs, 1) outputs of the documented sizes.
//
// Problems are kept small (d <= 3, n <= 8) and the settings are drawn from
// sets that let every trainer finish at once: tol not below 1e-3, data
// values of modest size, ridge 0 only for krylov_fit and pcg_fit (the pair
// trainers may then iterate to their limit of 2^30 - 1, which is what a user
// asked for; the conjugate-gradient ones stop after 1000 n iterations).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "mexhost.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::ClassId;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double tiny = std::numeric_limits<double>::denorm_min();

struct Target {
  const char* name;
  int inputs;
  int max_outputs;
  bool trainer;
  bool pair;  // a pair trainer: ridge and tol drawn from the fast sets only
};

constexpr Target targets[] = {
    {"pairfit_maxviol", 6, 6, true, true},
    {"pairfit_maxgain", 6, 6, true, true},
    {"krylov_fit", 6, 6, true, false},
    {"pcg_fit", 6, 6, true, false},
    {"kernel_predict", 5, 1, false, false},
};

std::vector<mexhost::Module>& modules() {
  static std::vector<mexhost::Module> loaded = [] {
    std::vector<mexhost::Module> m;
    for (const Target& t : targets) m.emplace_back(std::string(KT_MEX_HOST_DIR) + "/" + t.name + KT_MEX_HOST_SUFFIX);
    return m;
  }();
  return loaded;
}

[[noreturn]] void fail(const Target& t, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n%s\n", t.name, what.c_str(), mexhost::last_record().summary().c_str());
  std::abort();
}

// Data values: small binary fractions, signed zeros, a subnormal and the
// values that are not finite.  Nothing large, so the pair trainers' absolute
// tol stays reachable.
double data_value(FuzzedDataProvider& in) {
  static constexpr double table[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.25, 2.0, -3.0, 7.25,
                                     0.125, tiny, nan, inf, -inf, 1e-3};
  return table[in.ConsumeIntegralInRange<std::size_t>(0, std::size(table) - 1)];
}

template <std::size_t N>
double pick(FuzzedDataProvider& in, const double (&table)[N]) {
  return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// The value of setting k of target t, from a set that finishes fast.
double setting_value(FuzzedDataProvider& in, const Target& t, int k) {
  static constexpr double scale[] = {0.5, 1.0, 4.0, 0.0, -0.0, tiny, 1e300, 0.03125, -1.0, nan, inf};
  static constexpr double pair_ridge[] = {0.25, 1.0, 10.0, 0.5, 1e-3, 1e300, -1.0, nan, inf};
  static constexpr double ridge[] = {0.25, 1.0, 0.0, tiny, 1e-3, 1e300, -1.0, nan, inf};
  static constexpr double tol[] = {1e-3, 1e-2, 0.1, 1.0, 1e300, inf, 0.0, -1e-3, nan};
  static constexpr double budget[] = {0.0, 1.0, 16.0, 100.0, 1e9, 1e300, inf, -1.0, nan, tiny};
  static constexpr double bias[] = {0.375, 0.0, -2.0, nan, inf, 1e300};
  if (!t.trainer) return k == 2 ? pick(in, bias) : pick(in, scale);
  switch (k) {
    case 2: return pick(in, scale);
    case 3: return t.pair ? pick(in, pair_ridge) : pick(in, ridge);
    case 4: return pick(in, tol);
    default: return pick(in, budget);
  }
}

std::vector<double> values(FuzzedDataProvider& in, std::size_t count) {
  std::vector<double> v(count);
  for (double& x : v) x = data_value(in);
  return v;
}

// An array of the given dims in a form the input chooses: mostly a real
// double array, sometimes another class, complex, sparse or 3-D.
ArrayPtr array_of(FuzzedDataProvider& in, std::size_t rows, std::size_t cols, bool scalar,
                  const Target& t, int k) {
  const std::size_t count = rows * cols;
  auto fill = [&] {
    if (!scalar) return values(in, count);
    return std::vector<double>(count, setting_value(in, t, k));
  };
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: return mexhost::make_array(ClassId::Single, {rows, cols}, fill());
    case 1: return mexhost::make_array(ClassId::Int32, {rows, cols}, std::vector<double>(count, 1.0));
    case 2: return mexhost::make_array(ClassId::Logical, {rows, cols}, std::vector<double>(count, 1.0));
    case 3: return mexhost::make_array(ClassId::Char, {rows, cols}, std::vector<double>(count, 65.0));
    case 4: return mexhost::make_array(ClassId::Cell, {rows, cols});
    case 5: {
      const std::vector<double> re = fill();
      return mexhost::make_complex(rows, cols, re, values(in, count));
    }
    case 6: return mexhost::make_sparse(rows, cols, fill());
    case 7: {
      std::vector<double> v = fill();
      v.insert(v.end(), v.begin(), v.end());
      return mexhost::make_double_nd({rows, cols, 2}, v);
    }
    default: return mexhost::make_double(rows, cols, fill());
  }
}

// The dims of argument k: usually those the call needs, sometimes others.
void dims_of(FuzzedDataProvider& in, const Target& t, int k, std::size_t d, std::size_t n,
             std::size_t m, std::size_t& rows, std::size_t& cols) {
  const bool other = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  if (other) {
    rows = in.ConsumeIntegralInRange<std::size_t>(0, 3);
    cols = in.ConsumeIntegralInRange<std::size_t>(0, 9);
    return;
  }
  if (k == 0) {
    rows = d, cols = n;
  } else if (k == 1) {  // y (at least n values) or alpha (exactly n)
    rows = t.trainer ? n + in.ConsumeIntegralInRange<std::size_t>(0, 1) : n, cols = 1;
    if (in.ConsumeBool()) std::swap(rows, cols);
  } else if (!t.trainer && k == 4) {
    rows = d, cols = m;
  } else {
    rows = 1, cols = 1;
  }
}

bool documented_reason(const std::string& reason) {
  return reason == "wrongInputCount" || reason == "tooManyOutputs" || reason == "badArgument" ||
         reason == "outOfMemory";
}

void check_outputs(const Target& t, const mexhost::CallResult& result, int nlhs,
                   const std::vector<const mxArray*>& args) {
  const std::size_t slots = static_cast<std::size_t>(nlhs < 1 ? 1 : nlhs);
  if (result.outputs.size() != slots) fail(t, "wrong number of outputs");
  for (const ArrayPtr& output : result.outputs)
    if (!output || mexhost::class_of(output.get()) != ClassId::Double) fail(t, "an output missing or not double");
  const std::size_t rows = t.trainer ? mexhost::dims(args[0])[1] : mexhost::dims(args[4])[1];
  if (mexhost::dims(result.outputs[0].get()) != std::vector<std::size_t>{rows, 1}) fail(t, "first output of the wrong size");
  for (std::size_t k = 1; k < slots; ++k)
    if (mexhost::dims(result.outputs[k].get()) != std::vector<std::size_t>{1, 1}) fail(t, "a scalar output of the wrong size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t which = in.ConsumeIntegralInRange<std::size_t>(0, std::size(targets) - 1);
  const Target& t = targets[which];
  const mexhost::Module& module = modules()[which];

  const int nlhs = in.ConsumeIntegralInRange<int>(0, 7);
  int nrhs = t.inputs;
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) nrhs = in.ConsumeIntegralInRange<int>(0, 8);
  const std::size_t d = in.ConsumeIntegralInRange<std::size_t>(0, 3);
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 8);
  const std::size_t m = in.ConsumeIntegralInRange<std::size_t>(0, 4);

  const std::size_t live = mexhost::live_array_count();
  {
    std::vector<ArrayPtr> owned;
    std::vector<const mxArray*> args;
    for (int k = 0; k < nrhs; ++k) {
      std::size_t rows = 1, cols = 1;
      dims_of(in, t, k, d, n, m, rows, cols);
      const bool scalar = k >= 2 && !(k == 4 && !t.trainer);
      owned.push_back(array_of(in, rows, cols, scalar && rows * cols >= 1, t, k));
      args.push_back(owned.back().get());
    }

    try {
      const mexhost::CallResult result = mexhost::call(module, nlhs, args);
      check_outputs(t, result, nlhs, args);
    } catch (const mexhost::MexError& error) {
      const std::string id = error.identifier();
      const std::string prefix = std::string(t.name) + ":";
      if (id.rfind(prefix, 0) != 0 || !documented_reason(id.substr(prefix.size())))
        fail(t, "undocumented error " + id);
      if (std::string(error.what()).rfind(std::string(t.name) + ": ", 0) != 0)
        fail(t, std::string("message without the name: ") + error.what());
      if (id != prefix + "outOfMemory" && mexhost::last_record().callocs != 0)
        fail(t, "allocated before refusing the call");
    } catch (const mexhost::ContractError& error) {
      fail(t, std::string("broke the calling contract: ") + error.what());
    }
    const mexhost::Record& record = mexhost::last_record();
    if (!record.clean()) fail(t, "record not clean");
    if (record.callocs != record.frees) fail(t, "scratch blocks not released");
  }
  if (mexhost::live_array_count() != live) fail(t, "arrays left alive");
  return 0;
}
