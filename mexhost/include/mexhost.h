/* mexhost.h: the test-facing C++ side of our own MEX host.
 *
 * mexhost is this project's own host layer, written by us from the documented
 * behaviour of the MEX and mx API; it contains no code or header of MATLAB or
 * Octave.  libmexhost defines every function of mex.h, so a deliverable built
 * as a MEX module can be loaded into a plain test process and called through
 * its mexFunction.  On top of that it records what each call did: the ordered
 * log of host calls, mxCalloc/mxFree counts, arrays created and destroyed,
 * the text printed, the warnings raised and the error thrown.
 *
 * Limits of the host:
 *  - Only the functions of mex.h exist.  A module that calls any other mx or
 *    mex function fails to load, and LoadError names the missing symbol.
 *  - Array classes: double, single, int32, logical, char and cell.  Only
 *    double arrays may be complex (separate imaginary storage) or sparse.
 *    Cells hold no elements.  There are no structs, no persistent arrays or
 *    memory, no mexCallMATLAB, mexAtExit or mexLock.
 *  - Where hosts read the documentation differently, this one takes the
 *    stricter reading: mxGetPr returns null for every class but double and
 *    for an empty dense double array (Octave returns a pointer), and
 *    mxGetScalar returns 0 for an empty array or a cell (Octave raises an
 *    error), so a portable gateway checks class and size first.
 *  - mexPrintf captures every byte vsnprintf produces, a NUL included
 *    (Octave's output stops at the first NUL).
 *  - mexErrMsgIdAndTxt throws MexError, a C++ exception derived from
 *    std::runtime_error.  The module's destructors run as it unwinds, but a
 *    gateway that catches std::exception or (...) around the call intercepts
 *    the error, and a noexcept frame on the way ends the process.
 *  - As MATLAB does, after every call the host frees the mxCalloc blocks and
 *    destroys the arrays the call left behind; it reports them first.
 *  - Warnings are recorded, never printed and never turned into errors.
 *  - Ctrl-C is what MATLAB's libut shows of it: the library exports the C
 *    functions bool utIsInterruptPending(void) and bool
 *    utSetInterruptPending(bool) (declared in no header, as with MATLAB),
 *    and a test presses Ctrl-C with press_ctrl_c_at_query.
 *  - One call at a time per thread.  The record is per thread, so several
 *    threads may each run calls (the module itself must allow that).  An
 *    mxCalloc block must be freed on the thread that allocated it; arrays
 *    may be shared between threads.
 */
#ifndef MEXHOST_MEXHOST_H
#define MEXHOST_MEXHOST_H

#include "mex.h"

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The C++ API lives in a shared library built with hidden visibility; it is
// exported whole so that its functions, and the type information of its
// exceptions, are visible to the tests.
#pragma GCC visibility push(default)

namespace mexhost {

// ---------------------------------------------------------------- errors

// Thrown by mexErrMsgIdAndTxt; what() is the formatted message alone.
class MexError : public std::runtime_error {
 public:
  MexError(std::string identifier, const std::string& message);
  const std::string& identifier() const noexcept { return identifier_; }

 private:
  std::string identifier_;
};

// A module could not be opened, or it defines no mexFunction.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A module broke the calling contract: wrote past its result slots, read an
// input past nrhs, passed a null or dead array to the host, or handed back
// an array it does not own.
class ContractError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// ---------------------------------------------------------------- arrays

enum class ClassId { Double, Single, Int32, Logical, Char, Cell };

// Destroys an array the caller owns (a no-op for null or unknown arrays).
struct ArrayDeleter {
  void operator()(mxArray* array) const noexcept;
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// A rows x cols real double matrix; values are column-major, rows*cols many.
ArrayPtr make_double(std::size_t rows, std::size_t cols, const std::vector<double>& values);

// A 1x1 real double.
ArrayPtr make_scalar(double value);

// A real double array of any dims (fewer than two are padded with 1, trailing
// singleton dims past the second are dropped); values column-major.
ArrayPtr make_double_nd(const std::vector<std::size_t>& dims, const std::vector<double>& values);

// A rows x cols complex double matrix from column-major real and imaginary parts.
ArrayPtr make_complex(std::size_t rows, std::size_t cols, const std::vector<double>& real,
                      const std::vector<double>& imag);

// A rows x cols sparse double matrix holding the nonzeros of a column-major dense matrix.
ArrayPtr make_sparse(std::size_t rows, std::size_t cols, const std::vector<double>& dense);

// An array of any class and dims (normalised as for make_double_nd); values,
// converted to the class, fill it column-major, or leave it zero when empty.
// Cells must be given no values.
ArrayPtr make_array(ClassId cls, const std::vector<std::size_t>& dims,
                    const std::vector<double>& values = {});

// The dims of an array (always at least two).
std::vector<std::size_t> dims(const mxArray* array);

// The class of an array.
ClassId class_of(const mxArray* array);

// All elements of a non-cell array as doubles, column-major (sparse arrays
// expanded to dense; complex arrays give their real part).
std::vector<double> real_values(const mxArray* array);

// The imaginary part, column-major; empty for a real array.
std::vector<double> imag_values(const mxArray* array);

// The number of arrays alive in the process (all threads).
std::size_t live_array_count();

// ---------------------------------------------------------------- record

// One host call: the mex.h function's name and a short detail, e.g.
// {"mxCalloc", "3x8"}, {"mxCreateDoubleMatrix", "2x1 real"}, {"mxGetScalar", "2.5"}.
struct Event {
  std::string function;
  std::string detail;
  bool operator==(const Event&) const = default;
};

struct Warning {
  std::string identifier;
  std::string message;
  bool operator==(const Warning&) const = default;
};

// What one call did.  Counts cover the call alone.
struct Record {
  std::vector<Event> log;                // every host call, in order
  std::string printed;                   // all mexPrintf output, byte for byte
  std::vector<Warning> warnings;         // mexWarnMsgIdAndTxt, in order
  std::size_t callocs = 0;               // successful mxCalloc calls
  std::size_t frees = 0;                 // mxFree of a live block (not null, not bad)
  std::size_t bad_frees = 0;             // mxFree of a block unknown or already freed
  std::vector<std::string> live_blocks;  // "countxsize" of blocks never freed, in order
  std::size_t arrays_created = 0;        // arrays the module created
  std::size_t arrays_destroyed = 0;      // arrays it destroyed
  std::size_t bad_destroys = 0;          // mxDestroyArray of an input, dead or foreign array
  std::vector<std::string>
      leaked_arrays;  // e.g. "2x3 double" created, never handed back or destroyed
  std::vector<std::size_t> modified_inputs;  // indices of inputs whose data the module changed

  // The function names of the log, in order.
  std::vector<std::string> functions() const;
  // True when nothing was leaked, modified or released wrongly.
  bool clean() const;
  // A few lines naming the counts and faults, for assertion messages.
  std::string summary() const;
};

// The record of the latest call() on this thread, complete even when it threw.
const Record& last_record();

// ---------------------------------------------------------------- modules

using Entry = void (*)(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

// A loaded MEX module.  Opens the file (RTLD_NOW | RTLD_LOCAL, a name
// without '/' is taken relative to the working directory) and finds its
// mexFunction; throws LoadError otherwise.  Closes the file on destruction.
class Module {
 public:
  explicit Module(const std::string& path);
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The raw mexFunction, for callers that bring their own slots.
  Entry entry() const noexcept { return entry_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  Entry entry_ = nullptr;
};

struct CallResult {
  std::vector<ArrayPtr> outputs;  // max(nlhs, 1) slots; null where the module set none
  Record record;
};

// Calls the module's mexFunction with the inputs and max(nlhs, 1) result
// slots followed by guard cells, then frees what the call left behind.
// Throws what the module threw (MexError from mexErrMsgIdAndTxt), or
// ContractError if it wrote a guard cell, read past its inputs or handed
// back an array it does not own; outputs are then discarded.  Inputs must
// be live arrays.  last_record() holds the record either way.
CallResult call(const Module& module, int nlhs, std::vector<const mxArray*> args);

// ---------------------------------------------------------------- Ctrl-C

// From the `query`-th call of utIsInterruptPending() on (1: the next one),
// counted from here, an interrupt is pending: it answers true until
// utSetInterruptPending(false) or press_ctrl_c_at_query(0), which also
// withdraws a pending one.  Process-wide, for any thread.
void press_ctrl_c_at_query(long long query);

// Calls of utIsInterruptPending() since the last press_ctrl_c_at_query.
long long interrupt_queries();

// Whether an interrupt is pending now (without counting as a query).
bool interrupt_pending();

}  // namespace mexhost

#pragma GCC visibility pop

#endif
