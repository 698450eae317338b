// Every kind of call (call_kinds.h) through our own host: a call either
// returns sane outputs with a clean record, or raises the documented
// "<name>:<reason>" before allocating anything; either way nothing leaks,
// no guard cell is written, and a valid call afterwards gives the bits it
// gave before.
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mexhost.h"
#include "tests/reliability/call_kinds.h"

namespace kt::reliability {
namespace {

std::vector<std::vector<double>> values_of(const mexhost::CallResult& result) {
  std::vector<std::vector<double>> values;
  for (const ArrayPtr& output : result.outputs) values.push_back(mexhost::real_values(output.get()));
  return values;
}

// What every output of a call that returned must be: there, real double of
// the documented size, and the counts whole and not negative.
void expect_sane_outputs(const Deliverable& d, const CallKind& kind, const mexhost::CallResult& result) {
  const std::size_t slots = static_cast<std::size_t>(kind.arguments.nlhs < 1 ? 1 : kind.arguments.nlhs);
  ASSERT_EQ(result.outputs.size(), slots) << kind.what;
  for (const ArrayPtr& output : result.outputs) {
    ASSERT_TRUE(output) << kind.what << ": an output slot left empty";
    EXPECT_EQ(mexhost::class_of(output.get()), mexhost::ClassId::Double) << kind.what;
    EXPECT_TRUE(mexhost::imag_values(output.get()).empty()) << kind.what;
  }
  const std::vector<const mxArray*> args = kind.arguments.list();
  if (d.trainer) {
    const std::size_t n = mexhost::dims(args[0])[1];
    EXPECT_EQ(mexhost::dims(result.outputs[0].get()), (std::vector<std::size_t>{n, 1})) << kind.what;
    for (std::size_t k = 1; k < slots; ++k)
      EXPECT_EQ(mexhost::dims(result.outputs[k].get()),
                (std::vector<std::size_t>{per_pattern_output(d, k) ? n : 1, 1}))
          << kind.what << ", output " << k;
    const std::size_t elapsed = elapsed_output(d);
    if (slots > elapsed + 1) {
      const double evaluations = mexhost::real_values(result.outputs[elapsed + 1].get())[0];
      EXPECT_TRUE(evaluations >= 0 && evaluations == std::floor(evaluations)) << kind.what << ": " << evaluations;
    }
    if (slots > elapsed) {
      EXPECT_GE(mexhost::real_values(result.outputs[elapsed].get())[0], 0.0) << kind.what;
    }
    EXPECT_EQ(result.record.printed.rfind("Number of kernel evaluation is ", 0), 0u) << kind.what;
    EXPECT_EQ(result.record.arrays_created, static_cast<std::size_t>(d.max_outputs)) << kind.what;
  } else {
    const std::size_t m = mexhost::dims(args[4])[1];
    EXPECT_EQ(mexhost::dims(result.outputs[0].get()), (std::vector<std::size_t>{m, 1})) << kind.what;
    EXPECT_TRUE(result.record.printed.empty()) << kind.what;
  }
  for (const mexhost::Warning& w : result.record.warnings)
    EXPECT_EQ(w.identifier.rfind(d.name + ":", 0), 0u) << kind.what << ": " << w.identifier;
}

class CallKinds : public ::testing::TestWithParam<Deliverable> {
 protected:
  mexhost::Module module{host_module_path(GetParam().name)};
};

TEST_P(CallKinds, EachReturnsSaneOutputsOrRaisesTheDocumentedError) {
  const Deliverable& d = GetParam();
  const Arguments valid = valid_arguments(d);
  const auto before = values_of(mexhost::call(module, valid.nlhs, valid.list()));
  const std::vector<CallKind> kinds = call_kinds(d);
  const std::size_t live = mexhost::live_array_count();

  for (const CallKind& kind : kinds) {
    try {
      const mexhost::CallResult result = mexhost::call(module, kind.arguments.nlhs, kind.arguments.list());
      EXPECT_EQ(kind.outcome, returns) << kind.what << ": returned instead of raising " << kind.outcome;
      expect_sane_outputs(d, kind, result);
    } catch (const mexhost::MexError& error) {
      EXPECT_EQ(error.identifier(), d.name + ":" + (kind.outcome.empty() ? "<none>" : kind.outcome))
          << kind.what << ": " << error.what();
      const std::string message = error.what();
      EXPECT_EQ(message.rfind(d.name + ": ", 0), 0u) << kind.what << ": " << message;
      EXPECT_NE(message.find(kind.word), std::string::npos) << kind.what << ": " << message;
      // A failed factor is raised after the run, with everything released
      // (checked below); every other error comes before any allocation.
      if (kind.outcome != "notPositiveDefinite") {
        EXPECT_EQ(mexhost::last_record().callocs, 0u) << kind.what;
        EXPECT_EQ(mexhost::last_record().arrays_created, 0u) << kind.what;
      }
    } catch (const mexhost::ContractError& error) {
      ADD_FAILURE() << kind.what << ": broke the calling contract: " << error.what();
    }
    const mexhost::Record& record = mexhost::last_record();
    EXPECT_TRUE(record.clean()) << kind.what << "\n" << record.summary();
    EXPECT_EQ(record.callocs, record.frees) << kind.what;
    EXPECT_EQ(mexhost::live_array_count(), live) << kind.what << ": arrays left alive";
  }

  const auto after = values_of(mexhost::call(module, valid.nlhs, valid.list()));
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    if (d.trainer && k == elapsed_output(d)) continue;
    EXPECT_EQ(after[k], before[k]) << "output " << k << " after the bad calls";
  }
}

TEST(CallKindTable, HoldsEveryKindForEveryDeliverable) {
  // The kinds every deliverable is called with, whatever its arguments.
  std::set<std::string> shared;
  bool first = true;
  for (const Deliverable& d : deliverables()) {
    std::set<std::string> mine;
    for (const CallKind& kind : call_kinds(d)) mine.insert(kind.variant);
    if (first) shared = mine;
    std::set<std::string> both;
    for (const std::string& v : shared)
      if (mine.count(v)) both.insert(v);
    shared = both;
    first = false;
  }
  for (const char* v : {"missing", "char", "cell", "complex", "sparse", "empty", "NaN", "+Inf", "-Inf",
                        "negative", "subnormal", "huge", "nargout 0", "nargout 7", "n = 0", "n = 1",
                        "n = 2", "one value short"})
    EXPECT_TRUE(shared.count(v)) << v;
  RecordProperty("kinds", static_cast<int>(shared.size()));
}

// A ridge whose doubled diagonal would overflow: every pair step would be
// 0 / Inf = 0 and the pair trainers would spin until their iteration limit
// (about two minutes at n = 13).  Such a ridge is refused.
TEST_P(CallKinds, ReturnsPromptlyOnTheLargestRidge) {
  const Deliverable& d = GetParam();
  if (!d.trainer) GTEST_SKIP();
  Arguments a = valid_arguments(d);
  a.owned[3] = mexhost::make_scalar(std::numeric_limits<double>::max());
  try {
    const mexhost::CallResult result = mexhost::call(module, d.max_outputs, a.list());
    EXPECT_LT(mexhost::real_values(result.outputs[elapsed_output(d)].get())[0], 1.0);
  } catch (const mexhost::MexError& error) {
    EXPECT_EQ(error.identifier(), d.name + ":badArgument");
  }
}

INSTANTIATE_TEST_SUITE_P(Deliverables, CallKinds, ::testing::ValuesIn(deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& p) { return p.param.name; });

}  // namespace
}  // namespace kt::reliability
