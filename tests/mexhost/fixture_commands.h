// What the fixture module does, chosen by its first input (a scalar).
#ifndef MEXHOST_FIXTURE_COMMANDS_H
#define MEXHOST_FIXTURE_COMMANDS_H

namespace fixture {

enum Command : int {
  // (cmd, X): reads X's shape and sums it through an mxCalloc buffer,
  // prints "sum=<sum>\n", frees the buffer, returns [rows, sum] as 1x2.
  kSum = 1,
  // (cmd, mode): prints one of the cases of print_case(); returns the sum
  // of mexPrintf's results.
  kPrint = 2,
  // (cmd, fail): raises two warnings; when fail is nonzero, then allocates,
  // sets result 0, prints "before error\n" and raises fixture:failed.
  kWarnThenError = 3,
  // (cmd): gets three blocks, frees one twice and an interior pointer,
  // creates two arrays, destroys one twice and its own input, returns nothing.
  kMisuse = 4,
  // (cmd, k): sets result slot k to a new 1x1 array.
  kSetSlot = 5,
  // (cmd): queries prhs[nrhs].
  kReadPastInputs = 6,
  // (cmd, X): returns its input X as result 0.
  kReturnInput = 7,
  // (cmd, X): writes 99 into X's first element.
  kModifyInput = 8,
};

// The printing cases of kPrint.
enum PrintCase : int {
  kPrintNothing = 0,
  kPrintFormatted = 1,  // "%d%%|%5.2f|%s\n" with 42, 3.14159, "ok"
  kPrintNul = 2,        // "a%cb" with '\0'
  kPrintLong = 3,       // a 10000-byte pattern through "%s", then "[end]"
  kPrintTwice = 4,      // "first\n" then "second"
};

constexpr int kLongLength = 10000;
inline char long_char(int i) { return static_cast<char>('a' + i % 26); }

}  // namespace fixture

#endif
