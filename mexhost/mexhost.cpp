// Our own MEX host: the mex.h functions, the arrays they work on, the record
// of each call, and the loader that calls a module's mexFunction.  Written
// from the documented behaviour of the MEX and mx API.

// The C API must be visible to the modules, which resolve it from the
// process at load time, although the library builds with hidden visibility.
#pragma GCC visibility push(default)
#include "mex.h"
#pragma GCC visibility pop

#include "mexhost.h"

#include "platform/dynamic_library.h"
#include "platform/thread_slot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

using mexhost::ClassId;

// The array: class, dims, flags and storage.  Double data lives in re/im
// (for a sparse array: the nonzeros, at least one slot, with ir/jc), the
// other numeric, logical and char classes in bytes; cells hold nothing.
struct mxArray_tag {
  ClassId cls = ClassId::Double;
  std::vector<std::size_t> dims{0, 0};
  bool complex = false;
  bool sparse = false;
  std::vector<double> re;
  std::vector<double> im;
  std::vector<unsigned char> bytes;
  std::vector<std::size_t> ir;  // row of each nonzero
  std::vector<std::size_t> jc;  // cols + 1 column starts into ir and re
};

namespace {

// Sentinels placed after the inputs and after the result slots.  Neither is
// ever a live array, so any use of one is caught.
mxArray_tag g_input_guard;
mxArray_tag g_output_guard;
constexpr std::size_t kGuardCells = 4;

// ------------------------------------------------------------ array registry

// Every live array, whichever thread made it, so that a dead or foreign
// pointer is told apart from a real array.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_set<const mxArray*>& registry() {
  static std::unordered_set<const mxArray*> live;
  return live;
}
bool is_live(const mxArray* a) {
  std::lock_guard lock(registry_mutex());
  return registry().contains(a);
}

std::size_t element_size(ClassId cls) {
  switch (cls) {
    case ClassId::Double:
      return sizeof(double);
    case ClassId::Single:
      return sizeof(float);
    case ClassId::Int32:
      return sizeof(std::int32_t);
    case ClassId::Logical:
      return sizeof(bool);
    case ClassId::Char:
      return sizeof(char16_t);
    case ClassId::Cell:
      return 0;
  }
  return 0;
}

const char* class_name(ClassId cls) {
  switch (cls) {
    case ClassId::Double:
      return "double";
    case ClassId::Single:
      return "single";
    case ClassId::Int32:
      return "int32";
    case ClassId::Logical:
      return "logical";
    case ClassId::Char:
      return "char";
    case ClassId::Cell:
      return "cell";
  }
  return "?";
}

// At least two dims; trailing singletons past the second dropped, as MATLAB
// stores them.
std::vector<std::size_t> normalise(std::vector<std::size_t> d) {
  while (d.size() < 2) d.push_back(1);
  while (d.size() > 2 && d.back() == 1) d.pop_back();
  return d;
}

std::size_t product(const std::vector<std::size_t>& d, std::size_t from) {
  std::size_t n = 1;
  for (std::size_t i = from; i < d.size(); ++i) {
    if (d[i] != 0 && n > std::numeric_limits<std::size_t>::max() / d[i])
      throw std::length_error("mexhost: array size overflows size_t");
    n *= d[i];
  }
  return n;
}
std::size_t numel(const mxArray* a) { return product(a->dims, 0); }

std::string describe(const mxArray* a) {
  std::string s;
  for (std::size_t i = 0; i < a->dims.size(); ++i) {
    if (i) s += 'x';
    s += std::to_string(a->dims[i]);
  }
  if (a->sparse) s += " sparse";
  if (a->complex) s += " complex";
  return s + ' ' + class_name(a->cls);
}

// Creates and registers an array with zeroed storage.  Dense only.
mxArray* new_array(ClassId cls, std::vector<std::size_t> d, bool complex) {
  auto a = std::make_unique<mxArray_tag>();
  a->cls = cls;
  a->dims = normalise(std::move(d));
  a->complex = complex;
  const std::size_t n = numel(a.get());
  if (cls == ClassId::Double) {
    a->re.assign(n, 0.0);
    if (complex) a->im.assign(n, 0.0);
  } else if (cls != ClassId::Cell) {
    if (n > std::numeric_limits<std::size_t>::max() / element_size(cls))
      throw std::length_error("mexhost: array size overflows size_t");
    a->bytes.assign(n * element_size(cls), 0);
  }
  std::lock_guard lock(registry_mutex());
  registry().insert(a.get());
  return a.release();
}

void free_array(mxArray* a) {
  {
    std::lock_guard lock(registry_mutex());
    registry().erase(a);
  }
  delete a;
}

// Element i of a non-cell array as a double.
double element(const mxArray* a, std::size_t i) {
  switch (a->cls) {
    case ClassId::Double:
      return a->re[i];
    case ClassId::Single: {
      float f;
      std::memcpy(&f, a->bytes.data() + i * sizeof f, sizeof f);
      return static_cast<double>(f);
    }
    case ClassId::Int32: {
      std::int32_t v;
      std::memcpy(&v, a->bytes.data() + i * sizeof v, sizeof v);
      return static_cast<double>(v);
    }
    case ClassId::Logical:
      return a->bytes[i] != 0 ? 1.0 : 0.0;
    case ClassId::Char: {
      char16_t c;
      std::memcpy(&c, a->bytes.data() + i * sizeof c, sizeof c);
      return static_cast<double>(c);
    }
    case ClassId::Cell:
      break;
  }
  return 0.0;
}

// Converts a double to an integer class the way MATLAB does: round half
// away from zero, saturate, NaN to zero.
template <class Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= static_cast<double>(std::numeric_limits<Int>::min()))
    return std::numeric_limits<Int>::min();
  if (r >= static_cast<double>(std::numeric_limits<Int>::max()))
    return std::numeric_limits<Int>::max();
  return static_cast<Int>(r);
}

void set_element(mxArray* a, std::size_t i, double v) {
  switch (a->cls) {
    case ClassId::Double:
      a->re[i] = v;
      return;
    case ClassId::Single: {
      const float f = static_cast<float>(v);
      std::memcpy(a->bytes.data() + i * sizeof f, &f, sizeof f);
      return;
    }
    case ClassId::Int32: {
      const std::int32_t x = saturate<std::int32_t>(v);
      std::memcpy(a->bytes.data() + i * sizeof x, &x, sizeof x);
      return;
    }
    case ClassId::Logical:
      a->bytes[i] = v != 0.0 ? 1 : 0;
      return;
    case ClassId::Char: {
      const char16_t c = static_cast<char16_t>(saturate<std::uint16_t>(v));
      std::memcpy(a->bytes.data() + i * sizeof c, &c, sizeof c);
      return;
    }
    case ClassId::Cell:
      return;
  }
}

// ------------------------------------------------------------ thread state

struct Block {
  std::size_t count;
  std::size_t size;
  std::uint64_t serial;  // allocation order
  bool in_call;          // allocated during the current call
};

// What this thread's host has seen since its latest call began.
struct ThreadState : kt::platform::ThreadValue {
  mexhost::Record record;
  mexhost::Record last;
  bool in_call = false;
  std::unordered_map<void*, Block> blocks;
  std::uint64_t next_serial = 0;
  std::vector<mxArray*> created;  // arrays created during the current call, in order
  std::vector<const mxArray*> inputs;
};
// Each thread's state lives in a system thread slot, made on the thread's
// first host call and deleted as the thread ends, rather than in a C++
// thread_local object: MinGW-w64's runtime runs the destructor of such an
// object on storage it has already freed (see platform/thread_slot.h), which
// under Wine corrupted the heap, lost live arrays and hung calls made from
// many threads.  The slot lives as long as the process, so that threads
// ending late still find it.
ThreadState& this_thread() {
  static kt::platform::ThreadSlot& slot = *new kt::platform::ThreadSlot;
  auto* state = static_cast<ThreadState*>(slot.get());
  if (state == nullptr) {
    state = new ThreadState;
    slot.set(state);
  }
  return *state;
}

void note(const char* function, std::string detail = {}) {
  this_thread().record.log.push_back({function, std::move(detail)});
}

// The array handed to an mx function, which must be live.
mxArray* checked(const mxArray* a, const char* function) {
  if (a == &g_input_guard)
    throw mexhost::ContractError(std::string(function) + ": read an input past nrhs");
  if (a == nullptr) throw mexhost::ContractError(std::string(function) + ": null array");
  if (!is_live(a))
    throw mexhost::ContractError(std::string(function) +
                                 ": not a live array (destroyed, or never created by the host)");
  return const_cast<mxArray*>(a);
}

std::string vformat(const char* format, va_list args) {
  if (format == nullptr) return {};
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// The log keeps a short form of long text; Record::printed has it whole.
std::string clip(const std::string& s) {
  constexpr std::size_t kMax = 64;
  return s.size() <= kMax ? s : s.substr(0, kMax - 3) + "...";
}

std::string dims_detail(std::size_t rows, std::size_t cols) {
  return std::to_string(rows) + 'x' + std::to_string(cols);
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The data of an array, to tell afterwards whether a module wrote into an input.
struct Snapshot {
  std::vector<double> re, im;
  std::vector<unsigned char> bytes;
  explicit Snapshot(const mxArray* a) : re(a->re), im(a->im), bytes(a->bytes) {}
  bool same(const mxArray* a) const {
    // Compare bit patterns, so that a NaN left in place is not a change.
    auto bits_equal = [](const std::vector<double>& x, const std::vector<double>& y) {
      return x.size() == y.size() &&
             (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
    };
    return bits_equal(re, a->re) && bits_equal(im, a->im) && bytes == a->bytes;
  }
};

}  // namespace

// ------------------------------------------------------------ the C API

extern "C" {

double* mxGetPr(const mxArray* array) {
  mxArray* a = checked(array, "mxGetPr");
  double* p = (a->cls == ClassId::Double && !a->re.empty()) ? a->re.data() : nullptr;
  note("mxGetPr", p ? "data" : "null");
  return p;
}

double mxGetScalar(const mxArray* array) {
  const mxArray* a = checked(array, "mxGetScalar");
  double v = 0.0;
  if (a->cls != ClassId::Cell) {
    // A sparse array's first stored value is its first nonzero (or the
    // zeroed spare slot when it has none).
    if (a->sparse)
      v = a->re[0];
    else if (numel(a) > 0)
      v = element(a, 0);
  }
  note("mxGetScalar", number(v));
  return v;
}

size_t mxGetM(const mxArray* array) {
  const std::size_t m = checked(array, "mxGetM")->dims[0];
  note("mxGetM", std::to_string(m));
  return m;
}

size_t mxGetN(const mxArray* array) {
  const std::size_t n = product(checked(array, "mxGetN")->dims, 1);
  note("mxGetN", std::to_string(n));
  return n;
}

mwSize mxGetNumberOfDimensions(const mxArray* array) {
  const std::size_t n = checked(array, "mxGetNumberOfDimensions")->dims.size();
  note("mxGetNumberOfDimensions", std::to_string(n));
  return n;
}

size_t mxGetNumberOfElements(const mxArray* array) {
  const std::size_t n = numel(checked(array, "mxGetNumberOfElements"));
  note("mxGetNumberOfElements", std::to_string(n));
  return n;
}

bool mxIsDouble(const mxArray* array) {
  const bool b = checked(array, "mxIsDouble")->cls == ClassId::Double;
  note("mxIsDouble", yes_no(b));
  return b;
}

bool mxIsComplex(const mxArray* array) {
  const bool b = checked(array, "mxIsComplex")->complex;
  note("mxIsComplex", yes_no(b));
  return b;
}

bool mxIsSparse(const mxArray* array) {
  const bool b = checked(array, "mxIsSparse")->sparse;
  note("mxIsSparse", yes_no(b));
  return b;
}

bool mxIsNumeric(const mxArray* array) {
  const ClassId c = checked(array, "mxIsNumeric")->cls;
  const bool b = c == ClassId::Double || c == ClassId::Single || c == ClassId::Int32;
  note("mxIsNumeric", yes_no(b));
  return b;
}

bool mxIsEmpty(const mxArray* array) {
  const bool b = numel(checked(array, "mxIsEmpty")) == 0;
  note("mxIsEmpty", yes_no(b));
  return b;
}

mxArray* mxCreateDoubleMatrix(mwSize rows, mwSize cols, mxComplexity complexity) {
  const bool complex = complexity == mxCOMPLEX;
  note("mxCreateDoubleMatrix", dims_detail(rows, cols) + (complex ? " complex" : " real"));
  mxArray* a = nullptr;
  try {
    a = new_array(ClassId::Double, {rows, cols}, complex);
  } catch (const std::bad_alloc&) {
    mexErrMsgIdAndTxt("mexhost:nomem", "Out of memory creating a %zux%zu matrix", rows, cols);
  } catch (const std::length_error&) {
    mexErrMsgIdAndTxt("mexhost:nomem", "Out of memory creating a %zux%zu matrix", rows, cols);
  }
  ThreadState& s = this_thread();
  ++s.record.arrays_created;
  if (s.in_call) s.created.push_back(a);
  return a;
}

void mxDestroyArray(mxArray* array) {
  if (array == nullptr) {
    note("mxDestroyArray", "null");
    return;
  }
  if (array == &g_input_guard)
    throw mexhost::ContractError("mxDestroyArray: read an input past nrhs");
  ThreadState& s = this_thread();
  auto refuse = [&](const char* why) {
    note("mxDestroyArray", why);
    ++s.record.bad_destroys;
  };
  if (s.in_call) {
    // A module owns only what it created during the call.
    if (std::find(s.inputs.begin(), s.inputs.end(), array) != s.inputs.end())
      return refuse("input");
    auto it = std::find(s.created.begin(), s.created.end(), array);
    if (it == s.created.end()) return refuse(is_live(array) ? "not owned" : "dead");
    s.created.erase(it);
  } else if (!is_live(array)) {
    return refuse("dead");
  }
  note("mxDestroyArray", describe(array));
  ++s.record.arrays_destroyed;
  free_array(array);
}

void* mxCalloc(size_t count, size_t size) {
  note("mxCalloc", dims_detail(count, size));
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size)
    mexErrMsgIdAndTxt("mexhost:nomem", "Out of memory allocating %zu blocks of %zu bytes", count,
                      size);
  // A zero-byte request still gets a distinct block, so that it can be freed.
  const std::size_t bytes = count * size;
  void* p = std::calloc(bytes ? bytes : 1, 1);
  if (p == nullptr)
    mexErrMsgIdAndTxt("mexhost:nomem", "Out of memory allocating %zu blocks of %zu bytes", count,
                      size);
  ThreadState& s = this_thread();
  s.blocks.emplace(p, Block{count, size, s.next_serial++, s.in_call});
  ++s.record.callocs;
  return p;
}

void mxFree(void* block) {
  ThreadState& s = this_thread();
  if (block == nullptr) {
    note("mxFree", "null");
    return;
  }
  auto it = s.blocks.find(block);
  if (it == s.blocks.end()) {
    note("mxFree", "unknown block");
    ++s.record.bad_frees;
    return;
  }
  note("mxFree", dims_detail(it->second.count, it->second.size));
  s.blocks.erase(it);
  std::free(block);
  ++s.record.frees;
}

int mexPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  note("mexPrintf", clip(text));
  this_thread().record.printed += text;
  return static_cast<int>(text.size());
}

void mexWarnMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  std::string id = identifier ? identifier : "";
  note("mexWarnMsgIdAndTxt", clip(id + ": " + message));
  this_thread().record.warnings.push_back({std::move(id), std::move(message)});
}

void mexErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat(format, args);
  va_end(args);
  std::string id = identifier ? identifier : "";
  note("mexErrMsgIdAndTxt", clip(id + ": " + message));
  throw mexhost::MexError(std::move(id), message);
}

}  // extern "C"

// ------------------------------------------------------------ the C++ API

namespace mexhost {

MexError::MexError(std::string identifier, const std::string& message)
    : std::runtime_error(message), identifier_(std::move(identifier)) {}

void ArrayDeleter::operator()(mxArray* array) const noexcept {
  if (array != nullptr && is_live(array)) free_array(array);
}

ArrayPtr make_double(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
  return make_double_nd({rows, cols}, values);
}

ArrayPtr make_scalar(double value) { return make_double_nd({1, 1}, {value}); }

ArrayPtr make_double_nd(const std::vector<std::size_t>& d, const std::vector<double>& values) {
  if (values.size() != product(d, 0))
    throw std::invalid_argument("mexhost::make_double: values do not fill the dims");
  ArrayPtr a(new_array(ClassId::Double, d, false));
  a->re = values;
  return a;
}

ArrayPtr make_complex(std::size_t rows, std::size_t cols, const std::vector<double>& real,
                      const std::vector<double>& imag) {
  if (real.size() != product({rows, cols}, 0) || imag.size() != real.size())
    throw std::invalid_argument("mexhost::make_complex: parts do not fill rows x cols");
  ArrayPtr a(new_array(ClassId::Double, {rows, cols}, true));
  a->re = real;
  a->im = imag;
  return a;
}

ArrayPtr make_sparse(std::size_t rows, std::size_t cols, const std::vector<double>& dense) {
  if (dense.size() != product({rows, cols}, 0))
    throw std::invalid_argument("mexhost::make_sparse: values do not fill rows x cols");
  ArrayPtr a(new_array(ClassId::Double, {rows, cols}, false));
  a->sparse = true;
  a->re.clear();
  a->jc.push_back(0);
  for (std::size_t j = 0; j < cols; ++j) {
    for (std::size_t i = 0; i < rows; ++i) {
      if (dense[j * rows + i] != 0.0) {
        a->re.push_back(dense[j * rows + i]);
        a->ir.push_back(i);
      }
    }
    a->jc.push_back(a->ir.size());
  }
  // Like MATLAB, keep at least one (zeroed) slot of storage.
  if (a->re.empty()) {
    a->re.push_back(0.0);
    a->ir.push_back(0);
  }
  return a;
}

ArrayPtr make_array(ClassId cls, const std::vector<std::size_t>& d,
                    const std::vector<double>& values) {
  if (cls == ClassId::Cell && !values.empty())
    throw std::invalid_argument("mexhost::make_array: a cell takes no values");
  if (!values.empty() && values.size() != product(d, 0))
    throw std::invalid_argument("mexhost::make_array: values do not fill the dims");
  ArrayPtr a(new_array(cls, d, false));
  for (std::size_t i = 0; i < values.size(); ++i) set_element(a.get(), i, values[i]);
  return a;
}

namespace {
const mxArray* readable(const mxArray* a, const char* function) {
  if (a == nullptr || !is_live(a))
    throw std::invalid_argument(std::string("mexhost::") + function + ": not a live array");
  return a;
}
}  // namespace

std::vector<std::size_t> dims(const mxArray* array) { return readable(array, "dims")->dims; }

ClassId class_of(const mxArray* array) { return readable(array, "class_of")->cls; }

std::vector<double> real_values(const mxArray* array) {
  const mxArray* a = readable(array, "real_values");
  if (a->cls == ClassId::Cell)
    throw std::invalid_argument("mexhost::real_values: a cell has no values");
  std::vector<double> out(numel(a), 0.0);
  if (a->sparse) {
    const std::size_t rows = a->dims[0];
    for (std::size_t j = 0; j + 1 < a->jc.size(); ++j)
      for (std::size_t k = a->jc[j]; k < a->jc[j + 1]; ++k) out[j * rows + a->ir[k]] = a->re[k];
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = element(a, i);
  return out;
}

std::vector<double> imag_values(const mxArray* array) { return readable(array, "imag_values")->im; }

std::size_t live_array_count() {
  std::lock_guard lock(registry_mutex());
  return registry().size();
}

std::vector<std::string> Record::functions() const {
  std::vector<std::string> names;
  names.reserve(log.size());
  for (const Event& e : log) names.push_back(e.function);
  return names;
}

bool Record::clean() const {
  return bad_frees == 0 && live_blocks.empty() && bad_destroys == 0 && leaked_arrays.empty() &&
         modified_inputs.empty();
}

std::string Record::summary() const {
  auto join = [](const auto& items) {
    std::string s;
    for (const auto& x : items) {
      if (!s.empty()) s += ", ";
      if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>)
        s += x;
      else
        s += std::to_string(x);
    }
    return s.empty() ? std::string("none") : s;
  };
  return "host calls: " + std::to_string(log.size()) + "\nmxCalloc: " + std::to_string(callocs) +
         ", mxFree: " + std::to_string(frees) + ", bad mxFree: " + std::to_string(bad_frees) +
         "\nblocks never freed: " + join(live_blocks) +
         "\narrays created: " + std::to_string(arrays_created) +
         ", destroyed: " + std::to_string(arrays_destroyed) +
         ", bad mxDestroyArray: " + std::to_string(bad_destroys) +
         "\narrays leaked: " + join(leaked_arrays) + "\ninputs modified: " + join(modified_inputs) +
         "\nwarnings: " + std::to_string(warnings.size()) + "\n";
}

const Record& last_record() { return this_thread().last; }

// ------------------------------------------------------------ modules

Module::Module(const std::string& path) : path_(path) {
  // A bare name means a file in the current folder, never a search.
  std::string why;
  handle_ = kt::platform::open_library(path, why);
  if (handle_ == nullptr) throw LoadError("mexhost: cannot load '" + path + "': " + why);
  void* symbol = kt::platform::find_function(handle_, "mexFunction");
  if (symbol == nullptr) {
    kt::platform::close_library(handle_);
    handle_ = nullptr;
    throw LoadError("mexhost: '" + path + "' exports no mexFunction");
  }
  entry_ = reinterpret_cast<Entry>(symbol);
}

Module::~Module() {
  if (handle_ != nullptr) kt::platform::close_library(handle_);
}

Module::Module(Module&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, nullptr)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) kt::platform::close_library(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
    entry_ = std::exchange(other.entry_, nullptr);
  }
  return *this;
}

CallResult call(const Module& module, int nlhs, std::vector<const mxArray*> args) {
  ThreadState& s = this_thread();
  if (module.entry() == nullptr) throw std::invalid_argument("mexhost::call: module is not loaded");
  if (nlhs < 0) throw std::invalid_argument("mexhost::call: nlhs is negative");
  if (s.in_call) throw std::logic_error("mexhost::call: a call is already running on this thread");
  for (const mxArray* a : args)
    if (a == nullptr || !is_live(a))
      throw std::invalid_argument("mexhost::call: an input is not a live array");

  s.record = Record{};
  s.created.clear();
  s.inputs = args;
  std::vector<Snapshot> before;
  before.reserve(args.size());
  for (const mxArray* a : args) before.emplace_back(a);

  // Octave hands a module one result slot even for nargout 0; the guard
  // cells after the slots catch a module that writes past them.
  const std::size_t slots = std::max<std::size_t>(static_cast<std::size_t>(nlhs), 1);
  std::vector<mxArray*> plhs(slots + kGuardCells, &g_output_guard);
  std::fill_n(plhs.begin(), slots, nullptr);
  std::vector<const mxArray*> prhs = args;
  prhs.insert(prhs.end(), kGuardCells, &g_input_guard);

  std::exception_ptr failure;
  s.in_call = true;
  try {
    module.entry()(nlhs, plhs.data(), static_cast<int>(args.size()), prhs.data());
  } catch (...) {
    failure = std::current_exception();
  }
  s.in_call = false;

  std::string fault;
  for (std::size_t g = 0; g < kGuardCells; ++g) {
    if (plhs[slots + g] != &g_output_guard) {
      fault = "mexhost: " + module.path() + " wrote result slot " + std::to_string(slots + g) +
              " but was given " + std::to_string(slots);
      break;
    }
  }

  // The arrays in the result slots are handed back unless the call failed.
  // Each must be one the call created, and appear once.
  std::string bad_output;
  std::vector<mxArray*> handed;
  for (std::size_t i = 0; i < slots; ++i) {
    mxArray* a = plhs[i];
    if (a == nullptr) continue;
    const bool created = std::find(s.created.begin(), s.created.end(), a) != s.created.end();
    const bool repeated = std::find(handed.begin(), handed.end(), a) != handed.end();
    if (!created || repeated) {
      if (bad_output.empty())
        bad_output =
            "mexhost: " + module.path() + " set result " + std::to_string(i) +
            " to an array it did not create in this call (an input, a dead or a repeated array)";
      continue;
    }
    handed.push_back(a);
    s.created.erase(std::find(s.created.begin(), s.created.end(), a));
  }
  const bool failed = failure || !fault.empty() || !bad_output.empty();
  CallResult result;
  if (failed) {
    // Discarded outputs are not leaks: the host destroys them, as MATLAB does.
    for (mxArray* a : handed) free_array(a);
  } else {
    for (std::size_t i = 0; i < slots; ++i) result.outputs.emplace_back(plhs[i]);
  }

  // Whatever the call created and kept is reported, then reclaimed.
  for (mxArray* a : s.created) {
    s.record.leaked_arrays.push_back(describe(a));
    free_array(a);
  }
  s.created.clear();
  std::vector<std::pair<std::uint64_t, void*>> left;
  for (const auto& [p, b] : s.blocks)
    if (b.in_call) left.emplace_back(b.serial, p);
  std::sort(left.begin(), left.end());
  for (const auto& [serial, p] : left) {
    const Block& b = s.blocks.at(p);
    s.record.live_blocks.push_back(dims_detail(b.count, b.size));
    s.blocks.erase(p);
    std::free(p);
  }
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!before[i].same(args[i])) s.record.modified_inputs.push_back(i);
  s.inputs.clear();

  s.last = s.record;
  if (!fault.empty()) throw ContractError(fault);
  if (failure) std::rethrow_exception(failure);
  if (!bad_output.empty()) throw ContractError(bad_output);
  result.record = std::move(s.record);
  s.record = Record{};
  return result;
}

}  // namespace mexhost

// ------------------------------------------------------------ Ctrl-C

namespace {

std::atomic<long long> g_interrupt_queries{0};
std::atomic<long long> g_interrupt_at_query{0};  // 0: not pressed
std::atomic<bool> g_interrupt_pending{false};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool utIsInterruptPending(void) {
  const long long query = g_interrupt_queries.fetch_add(1) + 1;
  const long long at = g_interrupt_at_query.load();
  if (at != 0 && query >= at) {
    g_interrupt_pending.store(true);
    g_interrupt_at_query.store(0);
  }
  return g_interrupt_pending.load();
}

extern "C" __attribute__((visibility("default"))) bool utSetInterruptPending(bool pending) {
  g_interrupt_at_query.store(0);
  return g_interrupt_pending.exchange(pending);
}

namespace mexhost {

void press_ctrl_c_at_query(long long query) {
  g_interrupt_pending.store(false);
  g_interrupt_queries.store(0);
  g_interrupt_at_query.store(query);
}

long long interrupt_queries() { return g_interrupt_queries.load(); }

bool interrupt_pending() { return g_interrupt_pending.load(); }

}  // namespace mexhost
