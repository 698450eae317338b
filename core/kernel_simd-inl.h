// Per-target vector code of the kernel values: compiled once for every SIMD
// target by core/kernel_simd.cpp (Highway's foreach_target), each copy in its
// own namespace kt::N_<TARGET> and with that target's instruction set.  Only
// core/kernel_simd.cpp includes this file; the target-free entry points are
// in core/kernel_simd.h.
//
// Every lane computes exactly what the scalar code computes (kernel_exp.h,
// gaussian_kernel in numeric_core.h).  The exponential follows the approach
// of correctly rounded libraries: a fast evaluation in double-double
// arithmetic with a proven error bound, a rounding test per lane, and for the
// rare lanes the test cannot decide, the scalar kt::kernel_exp.
//
// Only additions, subtractions and multiplications, each rounded on its own
// (the file is compiled with -ffp-contract=off and uses no MulAdd), in the
// default rounding mode, round to nearest.

// Include guard toggled by foreach_target.h for each target.
#if defined(KT_CORE_KERNEL_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef KT_CORE_KERNEL_SIMD_INL_H_
#undef KT_CORE_KERNEL_SIMD_INL_H_
#else
#define KT_CORE_KERNEL_SIMD_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/kernel_exp.h"
#include "core/kernel_exp_table.h"
#include "core/numeric_core.h"
#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------------------
// Error-free transformations (Dekker, Knuth), exact in round to nearest as
// long as nothing overflows or underflows, which the ranges below guarantee.

// a = hi + lo with hi holding the top 26 bits, lo the rest (Veltkamp).
template <class D, class V = hn::Vec<D>>
HWY_INLINE void split(D d, V a, V& hi, V& lo) {
  const V c = hn::Mul(a, hn::Set(d, 134217729.0));  // 2^27 + 1
  hi = hn::Sub(c, hn::Sub(c, a));
  lo = hn::Sub(a, hi);
}

// p + e = a * b exactly, p = fl(a * b) (Dekker's product, no FMA), with b
// also given by its split bh + bl.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void two_prod_split(D d, V a, V b, V bh, V bl, V& p, V& e) {
  V ah, al;
  split(d, a, ah, al);
  p = hn::Mul(a, b);
  e = hn::Add(hn::Add(hn::Add(hn::Sub(hn::Mul(ah, bh), p), hn::Mul(ah, bl)), hn::Mul(al, bh)),
              hn::Mul(al, bl));
}

template <class D, class V = hn::Vec<D>>
HWY_INLINE void two_prod(D d, V a, V b, V& p, V& e) {
  V bh, bl;
  split(d, b, bh, bl);
  two_prod_split(d, a, b, bh, bl, p, e);
}

// The split of a constant, evaluated by the compiler in IEEE arithmetic.
struct SplitConstant {
  double value, hi, lo;
};
constexpr SplitConstant split_constant(double b) {
  const double c = 134217729.0 * b;
  const double hi = c - (c - b);
  return {b, hi, b - hi};
}
constexpr SplitConstant kLog2eHi = split_constant(0x1.71547652b82fep+0);
constexpr double kLog2eLo = 0x1.78p-56;  // L - kLog2eHi, exactly
constexpr SplitConstant kLn2Hi = split_constant(0x1.62e42fefa39efp-1);
constexpr double kLn2Lo = 0x1.abc9e3b39803fp-56;

// s + e = a + b exactly, s = fl(a + b), for |a| >= |b| (or a = 0).
template <class V>
HWY_INLINE void fast_two_sum(V a, V b, V& s, V& e) {
  s = hn::Add(a, b);
  e = hn::Sub(b, hn::Sub(s, a));
}

// ---------------------------------------------------------------------------
// The vector exponential: lane by lane exactly kt::kernel_exp(a).
//
// Definition (kernel_exp.h): t = round53(-a * L) with L = log2(e) to 64
// bits; r = rint(t); f = t - r; E = round64(2^f - 1); q = round53(1 + E);
// K = q * 2^r rounded once into the double range.
//
// The rounding test works on q directly.  |E| < 2^(1/2) - 1 < 1/2, so the
// 64-bit grid of E has steps of at most 2^-65.  Every midpoint m between two
// neighbouring values of q (a multiple of 2^-54 in [2^-1/2, 2^1/2]) lies on
// that grid, so round64 either maps 2^f - 1 onto m - 1 (which only happens
// within 2^-66 of it) or keeps it on the same side of m.  Hence, whenever
// 2^f lies farther than 2^-66 from every midpoint, q = round53(2^f): the
// double rounding of the definition is then a single rounding of 2^f, and an
// approximation V of 2^f with |V - 2^f| <= eps decides q when V lies farther
// than 2^-66 + eps from every midpoint.  The code below reaches eps <= 2^-79
// and tests with the margin 2^-65.
//
// Lanes with |a| < 2^-55 (K = 1), |a| >= 2^10 (K = 0 or infinity) and NaN or
// infinite a (K = NaN) take their values from the definition's shortcuts;
// the arithmetic runs on a = 1 for them, keeping every intermediate in range.
template <class D>
struct ExpFast {
  hn::Vec<D> K;
  hn::Mask<D> decided;  // false: the lane needs the scalar function
};

template <class D>
HWY_INLINE ExpFast<D> kernel_exp_fast(D d, hn::Vec<D> a) {
  using V = hn::Vec<D>;
  const hn::RebindToSigned<D> di;
  using VI = hn::Vec<decltype(di)>;

  const V abs_a = hn::Abs(a);
  const auto in_range = hn::And(hn::Ge(abs_a, hn::Set(d, 0x1p-55)), hn::Lt(abs_a, hn::Set(d, 1024.0)));
  const V x = hn::IfThenElse(in_range, a, hn::Set(d, 1.0));

  // -- t = round53(-x * L), 2^-55 <= |x| < 2^10.
  // L = LH + LL exactly: LH the double nearest L, LL = 0x1.78p-56 (L has 62
  // significant bits).  P = -x L = p + e + (-x) LL with p + e = (-x) LH
  // exactly (Dekker).  |e| <= ulp(p)/2 and |(-x) LL| <= |p| 2^-55.9 <
  // ulp(p) 2^-2.9, so lo = fl(e + fl(-x LL)) has |lo| < 0.64 ulp(p) and an
  // error eta < 2^-53 (0.14 + 0.64) ulp(p) < 2^-53 ulp(p).  th + tl = p + lo
  // exactly (|p| > |lo|); th lies within one ulp of p, so ulp(p) <= 2 ulp(th)
  // and |P - (th + tl)| < 2^-52 ulp(th).
  const V nx = hn::Neg(x);
  V p, e;
  two_prod_split(d, nx, hn::Set(d, kLog2eHi.value), hn::Set(d, kLog2eHi.hi), hn::Set(d, kLog2eHi.lo), p, e);
  const V lo = hn::Add(e, hn::Mul(nx, hn::Set(d, kLog2eLo)));
  V th, tl;
  fast_two_sum(p, lo, th, tl);
  // th = round53(P) unless P is within 2^-52 ulp(th) of a midpoint of the
  // 53-bit grid: th + H or, below a power of two, th - H/2, H = ulp(th)/2
  // (both with |th| >= 2^-55 1.44, normal, so the exponent field gives ulp).
  // P is never a midpoint itself: the odd parts of x and L have 62 or more
  // bits together.  The test keeps the margin 2^-48 H = 2^-49 ulp(th); the
  // differences near its thresholds are exact (Sterbenz).
  const V H = hn::Mul(hn::BitCast(d, hn::And(hn::BitCast(di, th), hn::Set(di, 0x7FF0000000000000LL))),
                      hn::Set(d, 0x1p-53));
  const V margin_t = hn::Mul(H, hn::Set(d, 0x1p-48));
  const V atl = hn::Abs(tl);
  const auto t_decided = hn::And(hn::Gt(hn::Abs(hn::Sub(atl, H)), margin_t),
                                 hn::Gt(hn::Abs(hn::Sub(atl, hn::Mul(H, hn::Set(d, 0.5)))), margin_t));
  const V t = th;  // |t| < 1478

  // -- r = rint(t), ties to even, by the shift 1.5 * 2^52: t + shift lies in
  // [2^52, 2^53), where doubles are the integers.  f = t - r is exact (its
  // bits lie between ulp(t) >= 2^-107 and 1/2) and |f| <= 1/2.  The integer
  // r is the difference of the bit patterns, as both lie in one binade.
  const V shift = hn::Set(d, 0x1.8p52);
  const V rs = hn::Add(t, shift);
  const V rd = hn::Sub(rs, shift);
  const VI r = hn::Sub(hn::BitCast(di, rs), hn::BitCast(di, shift));
  const V f = hn::Sub(t, rd);

  // -- f = j/256 + g, j = rint(256 f) in -128 .. 128, |g| <= 2^-9, g exact:
  // for j != 0, |f| >= 2^-9 makes ulp(f) >= 2^-62 and g, a multiple of it
  // below 2^-9, has at most 53 bits; for j = 0, g = f.
  const V js = hn::Add(hn::Mul(f, hn::Set(d, 256.0)), shift);
  const V jd = hn::Sub(js, shift);
  const VI jidx = hn::Add(hn::Sub(hn::BitCast(di, js), hn::BitCast(di, shift)), hn::Set(di, 128));
  const V g = hn::Sub(f, hn::Mul(jd, hn::Set(d, 0x1p-8)));
  // T = Th + Tl = 2^(j/256) (1 + tau), |tau| <= 2^-106; |Tl| <= 2^-53.
  const V Th = hn::GatherIndex(d, detail::kExp2Hi, jidx);
  const V Tl = hn::GatherIndex(d, detail::kExp2Lo, jidx);

  // -- y = g ln 2 = yh + yl: yh + ey = g LN2H exactly (Dekker), yl =
  // fl(ey + fl(g LN2L)).  |yh| <= 2^-9.52, |ey| <= 2^-62.5, |g LN2L| <=
  // 2^-64.3: the two roundings and the 2^-110 relative error of LN2H + LN2L
  // leave |yh + yl - g ln 2| < 2^-114.
  V yh, ey;
  two_prod_split(d, g, hn::Set(d, kLn2Hi.value), hn::Set(d, kLn2Hi.hi), hn::Set(d, kLn2Hi.lo), yh, ey);
  const V yl = hn::Add(ey, hn::Mul(g, hn::Set(d, kLn2Lo)));

  // -- S = Sh + Sl ~ expm1(y) = y + y^2/2 + y^3 Q(y), Q = 1/6 + y/24 + ... +
  // y^4/5040; the terms from y^8/8! on are < 2^-91.5.
  //   yh^2 = sh + sl exactly; y^2 = sh + sl + 2 yh yl + yl^2, the last term
  //   < 2^-124 is dropped.
  //   C = fl(sh yh) * Q(yh) by Horner in doubles: |C| < 2^-31.1, relative
  //   error < 5 * 2^-53 from the roundings and the rounded coefficients,
  //   plus 2^-82 for yh in place of y: |C - y^3 Q(y)| < 2^-80.9.
  //   Sh + Sl0 = yh + sh/2 exactly (|yh| >= |sh/2|); Sl = Sl0 + (((C + yh
  //   yl) + sl/2) + yl): four additions of terms < 2^-31, each rounded by
  //   < 2^-84.
  // In all |Sh + Sl - expm1(y)| < 2^-80.9 + 2^-82 + 2^-91.5 + 2^-113.9 <
  // 2^-80.2, with |Sh| <= 2^-9.5 and |Sl| <= 2^-31.
  V sh, sl;
  two_prod(d, yh, yh, sh, sl);
  V Q = hn::Set(d, 1.0 / 5040.0);
  Q = hn::Add(hn::Mul(Q, yh), hn::Set(d, 1.0 / 720.0));
  Q = hn::Add(hn::Mul(Q, yh), hn::Set(d, 1.0 / 120.0));
  Q = hn::Add(hn::Mul(Q, yh), hn::Set(d, 1.0 / 24.0));
  Q = hn::Add(hn::Mul(Q, yh), hn::Set(d, 1.0 / 6.0));
  const V C = hn::Mul(hn::Mul(sh, yh), Q);
  const V half = hn::Set(d, 0.5);
  V Sh, Sl;
  fast_two_sum(yh, hn::Mul(sh, half), Sh, Sl);
  Sl = hn::Add(Sl, hn::Add(hn::Add(hn::Add(C, hn::Mul(yh, yl)), hn::Mul(sl, half)), yl));

  // -- V = T (1 + S) ~ 2^f.  With T and S as above, (Th + Tl)(1 + Sh + Sl) =
  // 2^f + err1, |err1| <= 2^-105.5 + 1.42 * 2^-80.2 < 2^-79.5.  Its terms:
  //   Th Sh = ph + pl exactly;
  //   low = ((pl + fl(Th Sl)) + fl(Tl Sh)) + Tl: partial sums < 2^-30.4, so
  //   the multiplications and the three additions are off by < 2^-81.7 in
  //   all; Tl Sl < 2^-84 is dropped;
  //   s + e1 = Th + ph exactly (|Th| >= 2^-1/2 > |ph|); w = fl(e1 + low),
  //   off by < 2^-83.3;
  //   q + rr = s + w exactly, q = fl(s + w), |rr| <= ulp(q)/2.
  // So |2^f - (q + rr)| < 2^-79.5 + 2^-81.7 + 2^-84 + 2^-83.3 < 2^-79 = eps.
  V ph, pl;
  two_prod(d, Th, Sh, ph, pl);
  const V low = hn::Add(hn::Add(hn::Add(pl, hn::Mul(Th, Sl)), hn::Mul(Tl, Sh)), Tl);
  V s, e1;
  fast_two_sum(Th, ph, s, e1);
  const V w = hn::Add(e1, low);
  V q, rr;
  fast_two_sum(s, w, q, rr);
  // q = round53(2^f) when q + rr lies farther than 2^-65 > 2^-66 + eps from
  // the midpoints next to q: q +- 2^-53 for q > 1, q +- 2^-54 for q < 1, and
  // 1 + 2^-53 or 1 - 2^-54 for q = 1.  Testing |rr| against both 2^-53 and
  // 2^-54 covers every case.
  const V arr = hn::Abs(rr);
  const V margin_q = hn::Set(d, 0x1p-65);
  const auto q_decided = hn::And(hn::Gt(hn::Abs(hn::Sub(arr, hn::Set(d, 0x1p-53))), margin_q),
                                 hn::Gt(hn::Abs(hn::Sub(arr, hn::Set(d, 0x1p-54))), margin_q));

  // -- K = q 2^r, rounded once into the double range: |r| <= 1478, so with
  // r1 = floor(r/2) and r2 = r - r1 both powers 2^r1, 2^r2 are normal
  // doubles, q 2^r1 is exact and the second product is the one rounding
  // (to a subnormal, 0 or infinity as the case may be).
  const VI r1 = hn::ShiftRight<1>(r);
  const VI r2 = hn::Sub(r, r1);
  const VI bias = hn::Set(di, 1023);
  const V p1 = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(r1, bias)));
  const V p2 = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(r2, bias)));
  const V K = hn::Mul(hn::Mul(q, p1), p2);

  // The shortcut lanes, without a branch (the cost is a few operations).
  const V inf = hn::BitCast(d, hn::Set(di, 0x7FF0000000000000LL));
  const V special = hn::IfThenElse(
      hn::Lt(abs_a, hn::Set(d, 0x1p-55)), hn::Set(d, 1.0),
      hn::IfThenElse(hn::Lt(abs_a, inf), hn::IfThenElse(hn::Gt(a, hn::Zero(d)), hn::Zero(d), inf),
                     hn::BitCast(d, hn::Set(di, 0x7FF8000000000000LL))));
  return {hn::IfThenElse(in_range, K, special),
          hn::Or(hn::And(t_decided, q_decided), hn::Not(in_range))};
}

// The lanes of a that the rounding test could not decide (decided[l] == 0)
// get kt::kernel_exp(a[l]) in k.
[[gnu::noinline, gnu::cold]] inline void kernel_exp_fix(const double* a, const std::int64_t* decided,
                                                        std::size_t lanes, double* k) {
  for (std::size_t l = 0; l < lanes; ++l)
    if (decided[l] == 0) k[l] = kt::kernel_exp(a[l]);
}

// Stores kernel_exp of U vectors a[0..U-1] at out, out + N, ...  The U
// evaluations are independent: written one after the other in one block,
// they overlap in the processor, which hides the latency of each one's long
// chain of dependent operations.
template <int U, class D>
HWY_INLINE void kernel_exp_store(D d, const hn::Vec<D>* a, double* out) {
  const hn::RebindToSigned<D> di;
  const std::size_t N = hn::Lanes(d);
  ExpFast<D> r[U];
  for (int u = 0; u < U; ++u) r[u] = kernel_exp_fast(d, a[u]);
  auto all = r[0].decided;
  for (int u = 1; u < U; ++u) all = hn::And(all, r[u].decided);
  for (int u = 0; u < U; ++u) hn::StoreU(r[u].K, d, out + u * N);
  if (!hn::AllTrue(d, all)) [[unlikely]] {
    constexpr std::size_t kMax = HWY_MAX_BYTES / sizeof(double);
    HWY_ALIGN double av[kMax];
    HWY_ALIGN std::int64_t ok[kMax];
    for (int u = 0; u < U; ++u) {
      hn::Store(a[u], d, av);
      hn::Store(hn::BitCast(di, hn::VecFromMask(d, r[u].decided)), di, ok);
      kernel_exp_fix(av, ok, N, out + u * N);
    }
  }
}

// Vectors per block of the loops below.
constexpr int kBlock = 4;

// out[i] = kernel_exp(a[i]) for i = 0 .. count-1.
inline void KernelExpRun(const double* a, std::int32_t count, double* out) {
  const hn::ScalableTag<double> d;
  using V = hn::Vec<decltype(d)>;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  std::int64_t i = 0;
  for (; i + kBlock * N <= count; i += kBlock * N) {
    V v[kBlock];
    for (int u = 0; u < kBlock; ++u) v[u] = hn::LoadU(d, a + i + u * N);
    kernel_exp_store<kBlock>(d, v, out + i);
  }
  for (; i + N <= count; i += N) {
    const V v = hn::LoadU(d, a + i);
    kernel_exp_store<1>(d, &v, out + i);
  }
  for (; i < count; ++i) out[i] = kt::kernel_exp(a[i]);
}

// out[m] = gaussian_kernel(data, first + m, p) for m = 0 .. count-1.
//
// Lane l of a vector holds pattern i = first + m + l and sums its own dot
// product over the features in ascending order from +0.0, sum + X[p*d+k] *
// X[i*d+k], then s = sq[i] + sq[p], dist = s - (dot + dot), a = dist *
// kernel_scale and K = kernel_exp(a): the operations of gaussian_kernel in
// its order.  Multiplication and addition commute bit for bit (up to NaN
// payloads, which kernel_exp maps to its one NaN), so the values equal
// gaussian_kernel(data, p, first + m) as well.  Blocks of kBlock vectors run
// side by side to hide the latency of the additions and of the exponential;
// the rest goes vector by vector, then lane by lane through gaussian_kernel.
inline void KernelRow(const KernelData& data, std::int32_t p, std::int32_t first, std::int32_t count,
                      double* out) {
  const hn::ScalableTag<double> d;
  const hn::RebindToSigned<decltype(d)> di;
  using V = hn::Vec<decltype(d)>;
  const std::int64_t N = static_cast<std::int64_t>(hn::Lanes(d));
  const std::int64_t dd = data.d > 0 ? data.d : 0;
  const double* xp = data.X + static_cast<std::int64_t>(p) * dd;
  const double* sq = data.sq_norms + first;

  constexpr std::size_t kMax = HWY_MAX_BYTES / sizeof(double);
  HWY_ALIGN std::int64_t offsets[kMax];
  for (std::int64_t l = 0; l < N; ++l) offsets[l] = l * dd;
  const auto idx = hn::Load(di, offsets);
  const V sqp = hn::Set(d, data.sq_norms[p]);
  const V scale = hn::Set(d, data.kernel_scale);

  // U vectors of patterns from first + m on.
  auto block = [&](auto u_count, std::int64_t m) HWY_ATTR {
    constexpr int U = decltype(u_count)::value;
    const double* base = data.X + (first + m) * dd;
    V sum[U];
    for (int u = 0; u < U; ++u) sum[u] = hn::Zero(d);
    for (std::int64_t k = 0; k < dd; ++k) {
      const V xk = hn::Set(d, xp[k]);
      for (int u = 0; u < U; ++u)
        sum[u] = hn::Add(sum[u], hn::Mul(xk, hn::GatherIndex(d, base + u * N * dd + k, idx)));
    }
    V a[U];
    for (int u = 0; u < U; ++u) {
      const V s = hn::Add(hn::LoadU(d, sq + m + u * N), sqp);
      const V dist = hn::Sub(s, hn::Add(sum[u], sum[u]));
      a[u] = hn::Mul(dist, scale);
    }
    kernel_exp_store<U>(d, a, out + m);
  };

  // The patterns of the block after the next are prefetched, one request per
  // cache line: the gathers alone keep too few misses in flight when X comes
  // from memory.
  const std::int64_t block_bytes = kBlock * N * dd * static_cast<std::int64_t>(sizeof(double));
  std::int64_t m = 0;
  for (; m + kBlock * N <= count; m += kBlock * N) {
    if (m + 2 * kBlock * N <= count) {
      const char* ahead = reinterpret_cast<const char*>(data.X + (first + m + kBlock * N) * dd);
      for (std::int64_t b = 0; b < block_bytes; b += 64) hwy::Prefetch(ahead + b);
    }
    block(std::integral_constant<int, kBlock>(), m);
  }
  for (; m + N <= count; m += N) block(std::integral_constant<int, 1>(), m);
  for (; m < count; ++m) out[m] = gaussian_kernel(data, static_cast<std::int32_t>(first + m), p);
}

}  // namespace HWY_NAMESPACE
}  // namespace kt
HWY_AFTER_NAMESPACE();

#endif  // KT_CORE_KERNEL_SIMD_INL_H_
