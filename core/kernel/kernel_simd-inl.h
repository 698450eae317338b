// Per-target vector code of the kernel values: compiled once for every SIMD
// target by the files of per-target code that use it (core/kernel/kernel_simd.cpp,
// and core/prediction/prediction_simd.cpp for the exponential), after the
// preamble core/kernel/simd_per_target.h, each copy in its own namespace
// kt::N_<TARGET> and with that target's instruction set.  The target-free
// entry points are in core/kernel/kernel_simd.h.
//
// Every lane computes exactly what the scalar code computes (kernel_exp.h,
// gaussian_kernel in numeric_core.h).  The exponential follows the approach
// of correctly rounded libraries: a fast evaluation with a proven error
// bound, a rounding test per lane, and for the rare lanes the test cannot
// decide, the scalar kt::kernel_exp.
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

#include "core/kernel/kernel_exp.h"
#include "core/kernel/kernel_exp_table.h"
#include "core/kernel/numeric_core.h"
#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace kt {
namespace HWY_NAMESPACE {

// ---------------------------------------------------------------------------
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
// given by its split bh + bl.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void two_prod_split(D d, V a, V b, V bh, V bl, V& p, V& e) {
  V ah, al;
  split(d, a, ah, al);
  p = hn::Mul(a, b);
  e = hn::Add(hn::Add(hn::Add(hn::Sub(hn::Mul(ah, bh), p), hn::Mul(ah, bl)), hn::Mul(al, bh)),
              hn::Mul(al, bl));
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
// than 2^-66 + eps from every midpoint.
//
// 2^f is evaluated in plain double arithmetic from a table of 2^(j/1024),
// with eps < 2^-62.5: the rounding test then sends about one lane in 400 to
// the scalar function (the share of 2^f within 2^-62.3 of a midpoint, whose
// spacing is 2^-53 or 2^-52), cheaper in all than a double-double
// evaluation accurate enough to decide nearly every lane.
//
// Lanes with |a| < 2^-55 (K = 1), |a| >= 2^10 (K = 0 or infinity) and NaN or
// infinite a (K = NaN) take their values from the definition's shortcuts;
// the arithmetic runs on a = 1 for them, keeping every intermediate in range.
// 1/k! (ln 2)^k rounded to double, k = 1 .. 5; |ln 2 - kC1| < 2^-55.26.
constexpr double kC1 = 0x1.62e42fefa39efp-1;
constexpr double kC2 = 0x1.ebfbdff82c58fp-3;
constexpr double kC3 = 0x1.c6b08d704a0cp-5;
constexpr double kC4 = 0x1.3b2ab6fba4e77p-7;
constexpr double kC5 = 0x1.5d87fe78a6731p-10;

// kernel_exp of the U vectors a[0 .. U-1]: K[u], and decided[u] false in the
// lanes that need the scalar function.  The U evaluations advance step by
// step side by side, each step's U independent operations next to each
// other: the processor then overlaps the long chains of dependent operations
// of the U vectors, where one evaluation after the other would overflow its
// window of instructions in flight and leave it waiting on latencies.
template <int U, class D>
HWY_INLINE void kernel_exp_fast(D d, const hn::Vec<D>* a, hn::Vec<D>* K, hn::Mask<D>* decided) {
  // V, M and VI: the preamble's (core/kernel/simd_per_target.h), D's own.
  const hn::RebindToSigned<D> di;
  const V expmask = hn::BitCast(d, hn::Set(di, 0x7FF0000000000000LL));

  V abs_a[U], x[U];
  M in_range[U];
  for (int u = 0; u < U; ++u) {
    abs_a[u] = hn::Abs(a[u]);
    in_range[u] =
        hn::And(hn::Ge(abs_a[u], hn::Set(d, 0x1p-55)), hn::Lt(abs_a[u], hn::Set(d, 1024.0)));
    x[u] = hn::IfThenElse(in_range[u], a[u], hn::Set(d, 1.0));
  }

  // -- t = round53(-x * L), 2^-55 <= |x| < 2^10.
  // L = LH + LL exactly: LH the double nearest L, LL = 0x1.78p-56 (L has 62
  // significant bits).  P = -x L = p + e + (-x) LL with p + e = (-x) LH
  // exactly (Dekker).  |e| <= ulp(p)/2 and |(-x) LL| <= |p| 2^-55.9 <
  // ulp(p) 2^-2.9, so lo = fl(e + fl(-x LL)) has |lo| < 0.64 ulp(p) and an
  // error eta < 2^-53 (0.14 + 0.64) ulp(p) < 2^-53 ulp(p): P lies within
  // 2^-53 ulp(p) of p + lo.
  V p[U], lo[U];
  for (int u = 0; u < U; ++u) {
    const V nx = hn::Neg(x[u]);
    V e;
    two_prod_split(d, nx, hn::Set(d, kLog2eHi.value), hn::Set(d, kLog2eHi.hi),
                   hn::Set(d, kLog2eHi.lo), p[u], e);
    lo[u] = hn::Add(e, hn::Mul(nx, hn::Set(d, kLog2eLo)));
  }
  // round53(P) = fl(p + lo) unless P is next to a midpoint of the 53-bit
  // grid.  With m = 2^-48 ulp(p) (from the exponent field of p: |p| >= 2^-55
  // 1.44 is normal, and so is m >= 2^-155), fl(lo + m) > lo + m/2 > lo +
  // 2^-53 ulp(p) and fl(lo - m) < lo - 2^-53 ulp(p) (each rounding moves by
  // less than 2^-53 ulp(p) 0.65), so P lies strictly between p + fl(lo - m)
  // and p + fl(lo + m).  Rounding is monotonic: when both round to the same
  // double, so does P, and that double is t.  P is never a midpoint itself
  // (the odd parts of x and L have 62 or more bits together), and the test
  // fails only within about 2^-48 ulp(p) of one.
  V t[U];  // |t| < 1478
  M t_decided[U];
  for (int u = 0; u < U; ++u) {
    const V m = hn::Mul(hn::And(p[u], expmask), hn::Set(d, 0x1p-100));
    t[u] = hn::Add(p[u], hn::Add(lo[u], m));
    t_decided[u] = hn::Eq(t[u], hn::Add(p[u], hn::Sub(lo[u], m)));
  }

  // -- r = rint(t), ties to even, by the shift 1.5 * 2^52: t + shift lies in
  // [2^52, 2^53), where doubles are the integers.  f = t - r is exact (its
  // bits lie between ulp(t) >= 2^-107 and 1/2) and |f| <= 1/2.  The integer
  // r is the difference of the bit patterns, as both lie in one binade.
  // -- f = j/1024 + g, j = rint(1024 f) in -512 .. 512, |g| <= 2^-11, g
  // exact: for j != 0, |f| >= 2^-11 makes ulp(f) >= 2^-63 and g, a multiple
  // of it no larger than 2^-11, has at most 53 bits; for j = 0, g = f.
  const V shift = hn::Set(d, 0x1.8p52);
  VI r[U], jidx[U];
  V g[U];
  for (int u = 0; u < U; ++u) {
    const V rs = hn::Add(t[u], shift);
    r[u] = hn::Sub(hn::BitCast(di, rs), hn::BitCast(di, shift));
    const V f = hn::Sub(t[u], hn::Sub(rs, shift));
    const V js = hn::Add(hn::Mul(f, hn::Set(d, 1024.0)), shift);
    jidx[u] = hn::Add(hn::Sub(hn::BitCast(di, js), hn::BitCast(di, shift)),
                      hn::Set(di, detail::kExp2TableHalf));
    g[u] = hn::Sub(f, hn::Mul(hn::Sub(js, shift), hn::Set(d, 0x1p-10)));
  }
  // T = Th + Tl = 2^(j/1024) (1 + tau), |tau| <= 2^-106; Th <= 2^(1/2),
  // |Tl| <= ulp(Th)/2 <= 2^-53.
  V Th[U], Tl[U];
  for (int u = 0; u < U; ++u) {
    Th[u] = hn::GatherIndex(d, detail::kExp2Hi, jidx[u]);
    Tl[u] = hn::GatherIndex(d, detail::kExp2Lo, jidx[u]);
  }

  // -- V = hi + lo ~ 2^f = T 2^g = T (1 + p*), p* = 2^g - 1.  Errors in
  // units u = 2^-65:
  //   a1 = fl(g C1): |g C1| < 2^-11.52, rounded by <= 1 u; C1 differs from
  //   ln 2 by < 2^-55.26, which makes 0.42 u at |g| = 2^-11.
  //   a2 = fl(fl(g^2) S), S = C2 + g (C3 + g (C4 + g C5)) by Horner:
  //   |a2| < 2^-24.05 with a relative error below 2^-50 (the roundings and
  //   the rounded coefficients), < 0.01 u, and the terms from (g ln 2)^6/6!
  //   on are < 2^-78.6, < 0.01 u.
  //   p = fl(a1 + a2): |p| <= 2^(2^-11) - 1 < 2^-11.5, rounded by <= 1 u.
  //   So |p - p*| < 2.43 u, and |Th (p - p*)| < 3.44 u.
  //   w = fl(Th p): |Th p| < 2^-11, rounded by <= 1 u.
  //   v = fl(Tl + fl(Tl p)): the Tl terms, |v| <= 2^-53, off by < 2^-106.
  //   s = fl(w + v): |w + v| < 2^-11, rounded by <= 1 u.
  //   hi + lo = Th + s exactly (|Th| >= 2^-1/2 > |s|).
  // |hi + lo - 2^f| < 3.44 u + 2 u + 0.03 u < 5.5 u < 2^-62.5 = eps (the
  // table's 2^-106 and Tl's rounding add less than 2^-104).  In the code,
  // hi + lo is q + rr.
  V q[U], rr[U];
  for (int u = 0; u < U; ++u) {
    const V gu = g[u];
    const V g2 = hn::Mul(gu, gu);
    V S = hn::Add(hn::Mul(gu, hn::Set(d, kC5)), hn::Set(d, kC4));
    S = hn::Add(hn::Mul(gu, S), hn::Set(d, kC3));
    S = hn::Add(hn::Mul(gu, S), hn::Set(d, kC2));
    const V pp = hn::Add(hn::Mul(gu, hn::Set(d, kC1)), hn::Mul(g2, S));
    const V v = hn::Add(Tl[u], hn::Mul(Tl[u], pp));
    const V s = hn::Add(hn::Mul(Th[u], pp), v);
    fast_two_sum(Th[u], s, q[u], rr[u]);
  }

  // q = round53(2^f) when q + rr lies farther than 2^-66 + eps < 6.5 u from
  // the midpoint next to it on the side of rr: q + rr >= 1 has its
  // midpoints 2^-53 from q (q >= 1, and for q = 1 the lower one is not on
  // the side of rr >= 0), q + rr < 1 has them 2^-54 from q (q < 1, or q = 1
  // with the midpoint 1 - 2^-54 below).  |rr| never exceeds that distance.
  // The sign of (q - 1) + rr, q - 1 exact (Sterbenz), is that of q + rr - 1
  // (rounding keeps signs).  The rounded |rr| - H stays within the margin
  // whenever the exact one does (the margin is a double).
  for (int u = 0; u < U; ++u) {
    const V H = hn::IfThenElse(hn::Lt(hn::Add(hn::Sub(q[u], hn::Set(d, 1.0)), rr[u]), hn::Zero(d)),
                               hn::Set(d, 0x1p-54), hn::Set(d, 0x1p-53));
    const M q_decided = hn::Gt(hn::Abs(hn::Sub(hn::Abs(rr[u]), H)), hn::Set(d, 0x1.ap-63));
    decided[u] = hn::Or(hn::And(t_decided[u], q_decided), hn::Not(in_range[u]));
  }

  // -- K = q 2^r, rounded once into the double range: |r| <= 1478, so with
  // r1 = floor(r/2) and r2 = r - r1 both powers 2^r1, 2^r2 are normal
  // doubles, q 2^r1 is exact and the second product is the one rounding
  // (to a subnormal, 0 or infinity as the case may be).
  const VI bias = hn::Set(di, 1023);
  for (int u = 0; u < U; ++u) {
    const VI r1 = hn::ShiftRight<1>(r[u]);
    const VI r2 = hn::Sub(r[u], r1);
    const V p1 = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(r1, bias)));
    const V p2 = hn::BitCast(d, hn::ShiftLeft<52>(hn::Add(r2, bias)));
    K[u] = hn::Mul(hn::Mul(q[u], p1), p2);
  }

  // The shortcut lanes, rare in kernel columns (the diagonal, duplicates):
  // blended in only when a block has one.
  M all_in = in_range[0];
  for (int u = 1; u < U; ++u) all_in = hn::And(all_in, in_range[u]);
  if (!hn::AllTrue(d, all_in)) [[unlikely]] {
    const V inf = expmask;
    for (int u = 0; u < U; ++u) {
      const V special =
          hn::IfThenElse(hn::Lt(abs_a[u], hn::Set(d, 0x1p-55)), hn::Set(d, 1.0),
                         hn::IfThenElse(hn::Lt(abs_a[u], inf),
                                        hn::IfThenElse(hn::Gt(a[u], hn::Zero(d)), hn::Zero(d), inf),
                                        hn::BitCast(d, hn::Set(di, 0x7FF8000000000000LL))));
      K[u] = hn::IfThenElse(in_range[u], K[u], special);
    }
  }
}

// The lanes of a that the rounding test could not decide (decided[l] == 0)
// get kt::kernel_exp(a[l]) in k.
[[gnu::noinline, gnu::cold]] inline void kernel_exp_fix(const double* a,
                                                        const std::int64_t* decided,
                                                        std::size_t lanes, double* k) {
  for (std::size_t l = 0; l < lanes; ++l)
    if (decided[l] == 0) k[l] = kt::kernel_exp(a[l]);
}

// Stores kernel_exp of U vectors a[0..U-1] at out, out + N, ...
template <int U, class D>
HWY_INLINE void kernel_exp_store(D d, const hn::Vec<D>* a, double* out) {
  const hn::RebindToSigned<D> di;
  const std::size_t N = hn::Lanes(d);
  hn::Vec<D> K[U];
  hn::Mask<D> decided[U];
  kernel_exp_fast<U>(d, a, K, decided);
  auto all = decided[0];
  for (int u = 1; u < U; ++u) all = hn::And(all, decided[u]);
  for (int u = 0; u < U; ++u) hn::StoreU(K[u], d, out + u * N);
  if (!hn::AllTrue(d, all)) [[unlikely]] {
    constexpr std::size_t kMax = HWY_MAX_BYTES / sizeof(double);
    HWY_ALIGN double av[kMax];
    HWY_ALIGN std::int64_t ok[kMax];
    for (int u = 0; u < U; ++u) {
      hn::Store(a[u], d, av);
      hn::Store(hn::BitCast(di, hn::VecFromMask(d, decided[u])), di, ok);
      kernel_exp_fix(av, ok, N, out + u * N);
    }
  }
}

// Vectors per block of the loops below.
constexpr int kBlock = 4;

// out[i] = kernel_exp(a[i]) for i = 0 .. count-1.
inline void KernelExpRun(const double* a, std::int32_t count, double* out) {
  const hn::ScalableTag<double> d;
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
inline void KernelRow(const KernelData& data, std::int32_t p, std::int32_t first,
                      std::int32_t count, double* out) {
  const hn::ScalableTag<double> d;
  const hn::RebindToSigned<decltype(d)> di;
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
    std::int64_t k = 0;
#if HWY_TARGET != HWY_SCALAR
    if constexpr (hn::MaxLanes(decltype(d)()) == 4) {
      // Four features at a time from the four rows of a vector, read whole
      // and transposed in registers (four loads and eight shuffles in place
      // of four gathers, which cost several times more); each lane still
      // adds its products in ascending k.
      for (; k + 4 <= dd; k += 4) {
        V xk[4], c[U][4];
        for (int j = 0; j < 4; ++j) xk[j] = hn::Set(d, xp[k + j]);
        for (int u = 0; u < U; ++u) {
          const double* rows = base + u * N * dd + k;
          const V r0 = hn::LoadU(d, rows), r1 = hn::LoadU(d, rows + dd);
          const V r2 = hn::LoadU(d, rows + 2 * dd), r3 = hn::LoadU(d, rows + 3 * dd);
          const V t0 = hn::InterleaveLower(d, r0, r1), t1 = hn::InterleaveUpper(d, r0, r1);
          const V t2 = hn::InterleaveLower(d, r2, r3), t3 = hn::InterleaveUpper(d, r2, r3);
          c[u][0] = hn::ConcatLowerLower(d, t2, t0);
          c[u][1] = hn::ConcatLowerLower(d, t3, t1);
          c[u][2] = hn::ConcatUpperUpper(d, t2, t0);
          c[u][3] = hn::ConcatUpperUpper(d, t3, t1);
        }
        for (int j = 0; j < 4; ++j)
          for (int u = 0; u < U; ++u) sum[u] = hn::Add(sum[u], hn::Mul(xk[j], c[u][j]));
      }
    }
#endif
    for (; k < dd; ++k) {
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
