// Tests of our MEX host: array semantics, the record of a call, the guarded
// call and the loader, driven through the fixture modules.
#include "mexhost.h"

#include "fixture_commands.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

using namespace mexhost;

namespace {

// Checks the host itself, partly by calling its array functions directly and partly by having the
// fixture module act on it. run() puts a command number in front of the inputs and calls the one
// shared module; the tests then compare outputs, log, counters and live arrays with what that
// command does. The module is loaded on first use and kept until the program ends, and C++ lets
// only one thread do that loading. An ArrayPtr must outlive the calls that get its raw pointer.
const Module& fixture_module() {
  static const Module module(MEXHOST_FIXTURE);
  return module;
}

// Calls the fixture with the command as its first input.
CallResult run(int nlhs, fixture::Command command, std::vector<const mxArray*> rest = {}) {
  // Owned here, so it lives through the call and is destroyed on return. The caller's own inputs
  // move up by one: rest[0] becomes prhs[1].
  ArrayPtr cmd = make_scalar(command);
  rest.insert(rest.begin(), cmd.get());
  return call(fixture_module(), nlhs, rest);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ------------------------------------------------------------------ arrays

struct QueryCase {
  const char* name;
  ArrayPtr (*make)();
  // Rows are filled by position, so the order of these fields has to match the table. n is the
  // product of the dimensions after the first: 2x3x4 gives m = 2, n = 12, ndims = 3, numel = 24.
  std::size_t m, n, ndims, numel;
  bool is_double, is_complex, is_sparse, is_numeric, is_empty, has_pr;
  // What mxGetScalar must return: the first stored value as a double, 1 for a logical made from 3,
  // and 0 where there is no value to read.
  double scalar;
};

TEST(MexHostArrays, QueriesFollowTheDocumentedRules) {
  const QueryCase cases[] = {
      {"2x3 double", [] { return make_double(2, 3, {5, 1, 2, 3, 4, 6}); },
       2, 3, 2, 6, true, false, false, true, false, true, 5},
      {"N-d: N is the product of the trailing dims", [] { return make_double_nd({2, 3, 4}, std::vector<double>(24, 1.5)); },
       2, 12, 3, 24, true, false, false, true, false, true, 1.5},
      {"trailing singleton dims dropped", [] { return make_double_nd({2, 3, 1, 1}, std::vector<double>(6, 0)); },
       2, 3, 2, 6, true, false, false, true, false, true, 0},
      {"empty double: no data, scalar 0", [] { return make_double(0, 3, {}); },
       0, 3, 2, 0, true, false, false, true, true, false, 0},
      {"complex: Pr is the real part", [] { return make_complex(1, 2, {-1, 2}, {3, 4}); },
       1, 2, 2, 2, true, true, false, true, false, true, -1},
      {"sparse: scalar is the first nonzero", [] { return make_sparse(3, 3, {0, 0, 0, 0, 0, 8, 0, 9, 0}); },
       3, 3, 2, 9, true, false, true, true, false, true, 8},
      {"all-zero sparse", [] { return make_sparse(2, 2, {0, 0, 0, 0}); },
       2, 2, 2, 4, true, false, true, true, false, true, 0},
      {"int32: no Pr, scalar converted", [] { return make_array(ClassId::Int32, {1, 1}, {-7}); },
       1, 1, 2, 1, false, false, false, true, false, false, -7},
      {"single", [] { return make_array(ClassId::Single, {1, 2}, {2.5, 1}); },
       1, 2, 2, 2, false, false, false, true, false, false, 2.5},
      {"logical is not numeric", [] { return make_array(ClassId::Logical, {1, 1}, {3}); },
       1, 1, 2, 1, false, false, false, false, false, false, 1},
      {"char", [] { return make_array(ClassId::Char, {1, 3}, {65, 66, 67}); },
       1, 3, 2, 3, false, false, false, false, false, false, 65},
      {"cell", [] { return make_array(ClassId::Cell, {2, 2}); },
       2, 2, 2, 4, false, false, false, false, false, false, 0},
      {"a single dim is padded to a column", [] { return make_array(ClassId::Double, {4}); },
       4, 1, 2, 4, true, false, false, true, false, true, 0},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ArrayPtr a = c.make();
    EXPECT_EQ(mxGetM(a.get()), c.m);
    EXPECT_EQ(mxGetN(a.get()), c.n);
    EXPECT_EQ(mxGetNumberOfDimensions(a.get()), c.ndims);
    EXPECT_EQ(mxGetNumberOfElements(a.get()), c.numel);
    EXPECT_EQ(mxIsDouble(a.get()), c.is_double);
    EXPECT_EQ(mxIsComplex(a.get()), c.is_complex);
    EXPECT_EQ(mxIsSparse(a.get()), c.is_sparse);
    EXPECT_EQ(mxIsNumeric(a.get()), c.is_numeric);
    EXPECT_EQ(mxIsEmpty(a.get()), c.is_empty);
    // Only the presence of a data pointer is compared; in this table just the double arrays with
    // elements have one.
    EXPECT_EQ(mxGetPr(a.get()) != nullptr, c.has_pr);
    EXPECT_EQ(mxGetScalar(a.get()), c.scalar);
  }
}

TEST(MexHostArrays, ReadersConvertExpandAndRefuseDeadArrays) {
  // Values are given column by column, zeros included: the columns are (0, 4), (0, 0) and (5, 6).
  // real_values() gives back all six, while mxGetPr points at the nonzeros alone.
  ArrayPtr sparse = make_sparse(2, 3, {0, 4, 0, 0, 5, 6});
  EXPECT_EQ(real_values(sparse.get()), (std::vector<double>{0, 4, 0, 0, 5, 6}));
  EXPECT_EQ(mxGetPr(sparse.get())[0], 4);  // the nonzeros, in column order

  ArrayPtr complex = make_complex(2, 1, {1, 2}, {-3, -4});
  EXPECT_EQ(real_values(complex.get()), (std::vector<double>{1, 2}));
  EXPECT_EQ(imag_values(complex.get()), (std::vector<double>{-3, -4}));
  EXPECT_TRUE(imag_values(sparse.get()).empty());

  // Integer classes round half away from zero and saturate.
  ArrayPtr ints = make_array(ClassId::Int32, {1, 4}, {2.5, -2.5, 1e12, -1e12});
  EXPECT_EQ(real_values(ints.get()), (std::vector<double>{3, -3, 2147483647, -2147483648.0}));
  EXPECT_EQ(class_of(ints.get()), ClassId::Int32);
  // Only trailing dimensions of 1 are dropped; the 1 in the middle stays.
  EXPECT_EQ(dims(make_double_nd({3, 1, 2}, std::vector<double>(6, 0)).get()),
            (std::vector<std::size_t>{3, 1, 2}));

  EXPECT_THROW(make_double(2, 2, {1, 2, 3}), std::invalid_argument);

  // The host never touches a pointer it does not hold as live.
  ArrayPtr doomed = make_scalar(1);
  // Keeps the bare address after reset() has destroyed the array; the test may pass it on but must
  // not dereference it.
  mxArray* dead = doomed.get();
  doomed.reset();
  // The mx functions report a dead or null pointer as ContractError, while the test-side reader
  // below throws std::invalid_argument.
  EXPECT_THROW(mxGetM(dead), ContractError);
  EXPECT_THROW(mxGetPr(nullptr), ContractError);
  EXPECT_THROW(real_values(dead), std::invalid_argument);
}

// ------------------------------------------------------------------ calls

TEST(MexHostCall, LogsEveryHostCallInOrder) {
  ArrayPtr x = make_double(2, 2, {1, 2, 3, 4});
  CallResult r = run(1, fixture::kSum, {x.get()});

  // The first entry is the module reading its command, kSum = 1. The block is 5x8 because sum()
  // takes one cell more than the four elements, and mxFree logs the size of the block it releases.
  const std::vector<Event> expected = {
      {"mxGetScalar", "1"},
      {"mxGetM", "2"},
      {"mxGetN", "2"},
      {"mxGetPr", "data"},
      {"mxCalloc", "5x8"},
      {"mexPrintf", "sum=10\n"},
      {"mxCreateDoubleMatrix", "1x2 real"},
      {"mxGetPr", "data"},
      {"mxFree", "5x8"},
  };
  EXPECT_EQ(r.record.log, expected);
  EXPECT_EQ(r.record.printed, "sum=10\n");
  EXPECT_EQ(r.record.callocs, 1u);
  EXPECT_EQ(r.record.frees, 1u);
  EXPECT_EQ(r.record.arrays_created, 1u);
  EXPECT_TRUE(r.record.clean()) << r.record.summary();

  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(real_values(r.outputs[0].get()), (std::vector<double>{2, 10}));
}

TEST(MexHostCall, CapturesPrintedTextByteForByte) {
  std::string long_text;
  for (int i = 0; i < fixture::kLongLength; ++i) long_text += fixture::long_char(i);
  // The text with a NUL is built with its length of 3, since a string made from the bare literal
  // would end at the NUL. The long case comes to 10000 + 5 = 10005 bytes, which a small fixed
  // buffer in the host would cut short.
  const struct {
    fixture::PrintCase which;
    std::string expected;
  } cases[] = {
      {fixture::kPrintNothing, ""},
      {fixture::kPrintFormatted, "42%| 3.14|ok\n"},
      {fixture::kPrintNul, std::string("a\0b", 3)},
      {fixture::kPrintLong, long_text + "[end]"},
      {fixture::kPrintTwice, "first\nsecond"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    ArrayPtr which = make_scalar(c.which);
    CallResult r = run(1, fixture::kPrint, {which.get()});
    EXPECT_EQ(r.record.printed, c.expected);
    // mexPrintf returns the number of bytes it printed.
    EXPECT_EQ(mxGetScalar(r.outputs[0].get()), static_cast<double>(c.expected.size()));
  }
}

TEST(MexHostCall, CountsAllocationsAndReportsWhatWasLeftBehind) {
  // Taken before cmd is made, which is why the count at the end is one higher: cmd is the one
  // extra array still alive.
  const std::size_t arrays_before = live_array_count();
  // Called without run(), which would destroy its own command array on return; this test reads the
  // command again after the module tried to destroy it.
  ArrayPtr cmd = make_scalar(fixture::kMisuse);
  CallResult r = call(fixture_module(), 0, {cmd.get()});
  const Record& rec = r.record;

  // Of the four mxFree calls, one releases a block, two are refused and the null one counts as
  // neither.
  EXPECT_EQ(rec.callocs, 3u);
  EXPECT_EQ(rec.frees, 1u);
  EXPECT_EQ(rec.bad_frees, 2u);  // the double free and the interior pointer
  EXPECT_EQ(rec.live_blocks, (std::vector<std::string>{"3x4", "0x8"}));
  EXPECT_EQ(rec.arrays_created, 2u);
  EXPECT_EQ(rec.arrays_destroyed, 1u);
  EXPECT_EQ(rec.bad_destroys, 2u);  // the second destroy and the input
  EXPECT_EQ(rec.leaked_arrays, (std::vector<std::string>{"2x3 double"}));
  EXPECT_FALSE(rec.clean());

  std::vector<std::string> frees, destroys;
  for (const Event& e : rec.log) {
    if (e.function == "mxFree") frees.push_back(e.detail);
    if (e.function == "mxDestroyArray") destroys.push_back(e.detail);
  }
  // A freed block and an address inside a live block are logged alike, as "unknown block"; a
  // destroyed array and an input are told apart.
  EXPECT_EQ(frees, (std::vector<std::string>{"2x8", "unknown block", "unknown block", "null"}));
  EXPECT_EQ(destroys, (std::vector<std::string>{"1x1 complex double", "dead", "input"}));

  // The host reclaimed the leak and kept the caller's input.
  EXPECT_EQ(live_array_count(), arrays_before + 1);
  EXPECT_EQ(mxGetScalar(cmd.get()), fixture::kMisuse);

  // The next call starts from a fresh record.
  ArrayPtr x = make_scalar(2);
  CallResult next = run(1, fixture::kSum, {x.get()});
  EXPECT_EQ(next.record.callocs, 1u);
  EXPECT_TRUE(next.record.clean()) << next.record.summary();
}

TEST(MexHostCall, WarningsAreRecordedAndErrorsThrowMexError) {
  const std::vector<Warning> warnings = {{"fixture:first", "value 1"}, {"fixture:second", "two"}};

  ArrayPtr ok = make_scalar(0);
  CallResult r = run(1, fixture::kWarnThenError, {ok.get()});
  EXPECT_EQ(r.record.warnings, warnings);
  EXPECT_EQ(r.record.printed, "");  // warnings are not printed
  ASSERT_EQ(r.outputs.size(), 1u);
  // The one slot exists but the module never set it, and that is no breach.
  EXPECT_EQ(r.outputs[0], nullptr);

  ArrayPtr fail = make_scalar(1);
  // Counted after fail is made, so equality at the end means the failed call left no array behind,
  // neither its command nor the result it had set.
  const std::size_t arrays_before = live_array_count();
  try {
    run(1, fixture::kWarnThenError, {fail.get()});
    FAIL() << "the error did not reach the caller";
  } catch (const MexError& e) {
    EXPECT_EQ(e.identifier(), "fixture:failed");
    EXPECT_STREQ(e.what(), "input 2 of three was bad");
  }
  const Record& rec = last_record();
  EXPECT_EQ(rec.printed, "before error\n");  // nothing after the error ran
  EXPECT_EQ(rec.log.back(), (Event{"mexErrMsgIdAndTxt", "fixture:failed: input 2 of three was bad"}));
  EXPECT_EQ(rec.warnings, warnings);
  // The module allocates this block just before the error and never frees it; ending in an error
  // doesn't take it off the record.
  EXPECT_EQ(rec.live_blocks, (std::vector<std::string>{"4x4"}));
  EXPECT_TRUE(rec.leaked_arrays.empty());  // the result it set is discarded, not leaked
  EXPECT_EQ(live_array_count(), arrays_before);

  // The next call starts from a fresh record, although the last one threw.
  CallResult again = run(1, fixture::kWarnThenError, {ok.get()});
  EXPECT_EQ(again.record.warnings, warnings);
  EXPECT_EQ(again.record.printed, "");
  EXPECT_EQ(again.record.log.front(), (Event{"mxGetScalar", "3"}));
}

TEST(MexHostCall, GuardCellsCatchWritesPastTheResultSlots) {
  // The number of usable slots is max(nlhs, 1), and a slot is allowed when it is below that. With
  // nlhs 3 the slots are 0 to 2 and the guard cells 3 to 6.
  const struct {
    int nlhs;
    int slot;
    bool allowed;
  } cases[] = {
      {0, 0, true},   // nargout 0 still gets one slot
      {0, 1, false},
      {1, 1, false},
      {3, 2, true},
      {3, 3, false},
      {3, 6, false},  // the last guard cell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "nlhs " << c.nlhs << ", slot " << c.slot);
    ArrayPtr slot = make_scalar(c.slot);
    const std::size_t arrays_before = live_array_count();
    if (c.allowed) {
      CallResult r = run(c.nlhs, fixture::kSetSlot, {slot.get()});
      ASSERT_EQ(r.outputs.size(), static_cast<std::size_t>(std::max(c.nlhs, 1)));
      for (std::size_t i = 0; i < r.outputs.size(); ++i)
        EXPECT_EQ(r.outputs[i] != nullptr, i == static_cast<std::size_t>(c.slot));
      EXPECT_EQ(mxGetScalar(r.outputs[c.slot].get()), 7);
    } else {
      try {
        run(c.nlhs, fixture::kSetSlot, {slot.get()});
        ADD_FAILURE() << "the write past the slots went unnoticed";
      } catch (const ContractError& e) {
        EXPECT_TRUE(contains(e.what(), "wrote result slot " + std::to_string(c.slot))) << e.what();
      }
      // The array put in the guard cell is reclaimed even though the call ended in an exception.
      EXPECT_EQ(live_array_count(), arrays_before);
    }
  }
}

TEST(MexHostCall, ContractBreachesAreReported) {
  try {
    // run() passes the command alone, so prhs[nrhs] is prhs[1] here.
    run(1, fixture::kReadPastInputs);
    ADD_FAILURE() << "reading past nrhs went unnoticed";
  } catch (const ContractError& e) {
    EXPECT_TRUE(contains(e.what(), "mxGetM: read an input past nrhs")) << e.what();
  }

  ArrayPtr x = make_double(1, 2, {1, 2});
  try {
    run(1, fixture::kReturnInput, {x.get()});
    ADD_FAILURE() << "handing back an input went unnoticed";
  } catch (const ContractError& e) {
    EXPECT_TRUE(contains(e.what(), "set result 0 to an array it did not create")) << e.what();
  }
  EXPECT_EQ(real_values(x.get()), (std::vector<double>{1, 2}));  // still the caller's

  CallResult r = run(0, fixture::kModifyInput, {x.get()});
  // Index 1, because the command is input 0.
  EXPECT_EQ(r.record.modified_inputs, (std::vector<std::size_t>{1}));
  EXPECT_FALSE(r.record.clean());
}

TEST(MexHostCall, ThreadsKeepSeparateRecords) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        // Different for each thread and call, up to 7 * 1000 + 24 = 7024, so text or a sum from
        // another thread's record would not match.
        const double v = t * 1000 + i;
        ArrayPtr x = make_scalar(v);
        CallResult r = run(1, fixture::kSum, {x.get()});
        // std::to_string gets the int: for a double it would add six decimals, while the module
        // prints with %g.
        EXPECT_EQ(r.record.printed, "sum=" + std::to_string(t * 1000 + i) + "\n");
        EXPECT_EQ(r.record.callocs, 1u);
        EXPECT_TRUE(r.record.clean()) << r.record.summary();
        EXPECT_EQ(real_values(r.outputs[0].get()), (std::vector<double>{1, v}));
      }
    });
  }
  // A std::thread destroyed while still joinable ends the program, so each one is joined first.
  for (std::thread& th : threads) th.join();
}

// ------------------------------------------------------------------ loading

TEST(MexHostLoad, FailuresNameTheCause) {
  const struct {
    std::string path;
    // Every part must occur in the message; the rest of the wording is left open, as the loader's
    // text differs by system.
    std::vector<std::string> expected;
  } cases[] = {
#if defined(_WIN32)
      // The system's words for a missing file differ between versions.
      {"/nonexistent/nothing.so", {"cannot load '/nonexistent/nothing.so'"}},
#else
      {"/nonexistent/nothing.so", {"cannot load '/nonexistent/nothing.so'", "No such file"}},
#endif
      // Built with no export mark on mexFunction.
      {MEXHOST_FIXTURE_HIDDEN_ENTRY, {"exports no mexFunction"}},
#if !defined(_WIN32)
      // Needs an mx function the host lacks; RTLD_NOW names it at load.  A
      // Windows DLL with a missing import cannot even be linked.
      {MEXHOST_FIXTURE_MISSING_HOST, {"cannot load", "mxNotAHostFunction"}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      // The constructor does the loading, so both a file that won't load and one without the entry
      // point must throw LoadError here.
      Module m(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const LoadError& e) {
      for (const std::string& part : c.expected) EXPECT_TRUE(contains(e.what(), part)) << e.what();
    }
  }
}

}  // namespace
