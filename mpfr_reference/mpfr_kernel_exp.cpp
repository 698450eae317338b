#include "mpfr_reference/mpfr_kernel_exp.h"

#include <cmath>
#include <limits>

namespace kt::mpfr {

double scale_to_double(const mpfr_t q, long r) {
  // Double's exponent range in MPFR's convention (significand in [1/2, 1)).
  // The scaling is exact unless it leaves that range, where MPFR rounds to
  // 0, the smallest subnormal or infinity; mpfr_subnormalize then rounds to
  // the subnormal grid knowing the direction of any earlier rounding, so
  // the result is rounded once.
  const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  mpfr_t k;
  mpfr_init2(k, 53);
  int inex = mpfr_mul_2si(k, q, r, MPFR_RNDN);
  inex = mpfr_check_range(k, inex, MPFR_RNDN);
  mpfr_subnormalize(k, inex, MPFR_RNDN);
  const double d = mpfr_get_d(k, MPFR_RNDN);  // exact now
  mpfr_clear(k);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  return d;
}

namespace {

// The variables of the reference, set up once per thread: reusing them
// keeps allocations (slow under AddressSanitizer) out of the loop.
struct Steps {
  mpfr_t L, x, t, r, f, E, q;
  Steps() {
    mpfr_inits2(64, L, f, E, static_cast<mpfr_ptr>(nullptr));
    mpfr_inits2(53, x, t, r, q, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_uj_2exp(L, 0xB8AA3B295C17F0BCU, -63, MPFR_RNDN);  // L, exact
  }
  ~Steps() { mpfr_clears(L, x, t, r, f, E, q, static_cast<mpfr_ptr>(nullptr)); }
};

Steps& steps() {
  thread_local Steps s;
  return s;
}

}  // namespace

double reference_t(double a) {
  Steps& s = steps();
  mpfr_set_d(s.x, -a, MPFR_RNDN);
  mpfr_mul(s.t, s.x, s.L, MPFR_RNDN);
  return mpfr_get_d(s.t, MPFR_RNDN);  // exact: 53 bits, in range
}

double reference_kernel_exp(double a) {
  if (std::isnan(a) || std::isinf(a)) return std::numeric_limits<double>::quiet_NaN();
  Steps& s = steps();
  mpfr_set_d(s.x, -a, MPFR_RNDN);       // exact
  mpfr_mul(s.t, s.x, s.L, MPFR_RNDN);   // t, 53 bits
  mpfr_rint(s.r, s.t, MPFR_RNDN);       // ties to even
  mpfr_sub(s.f, s.t, s.r, MPFR_RNDN);   // exact
  mpfr_exp2m1(s.E, s.f, MPFR_RNDN);     // E, 64 bits
  mpfr_add_ui(s.q, s.E, 1, MPFR_RNDN);  // q, 53 bits
  // q lies in [2^-1/2, 2^1/2]: past |r| = 2000, K is 0 or infinity.
  if (mpfr_cmp_si(s.r, 2000) > 0) return std::numeric_limits<double>::infinity();
  if (mpfr_cmp_si(s.r, -2000) < 0) return 0.0;
  return scale_to_double(s.q, mpfr_get_si(s.r, MPFR_RNDN));
}

}  // namespace kt::mpfr
