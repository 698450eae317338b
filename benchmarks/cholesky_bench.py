#!/usr/bin/env python3
"""The direct trainer's Cholesky factorisation beside numpy's (LAPACK dpotrf
through numpy.linalg.cholesky, with the BLAS that numpy loads: OpenBLAS on
Debian with libopenblas0-pthread), in one run on the same machine.

For each n, on Friedman #1 (d = 10, standardised, kernel_scale 0.1, ridge
0.01): the time of the factorisation of H = K + ridge I alone, best of 3
(1 from n = 10000), and its GFLOP/s at n^3/3 flops, for

  - benchmarks/cholesky_bench (ours) at one thread and at every CPU,
  - numpy with OPENBLAS_NUM_THREADS=1 and with it unset (every CPU),

and the machine's peak without FMA, estimated as SIMD lanes x (add ports +
multiply ports) x clock.  Our factor multiplies and subtracts separately; on
a processor with as many add as multiply-or-FMA ports (AMD Zen 4 and 5) that
peak equals the FMA peak, on one whose adds share the FMA ports it is half.

usage: cholesky_bench.py BUILD [--n N ...] [--ports P] [--ghz G]
"""
import argparse
import os
import re
import subprocess
import sys

NUMPY_FACTOR = r"""
import sys, time
import numpy as np
sys.path.insert(0, sys.argv[1])
from end_to_end import friedman1, KERNEL_SCALE, RIDGE
n = int(sys.argv[2])
X, _ = friedman1(n)
sq = (X * X).sum(axis=1)
H = np.exp(-KERNEL_SCALE * np.maximum(sq[:, None] + sq[None, :] - 2.0 * (X @ X.T), 0.0))
H[np.diag_indices(n)] += RIDGE
best = float("inf")
for _ in range(1 if n >= 10000 else 3):
    start = time.perf_counter()
    np.linalg.cholesky(H)
    best = min(best, time.perf_counter() - start)
blas = sorted({line.split()[-1] for line in open("/proc/self/maps")
               if "blas" in line or "lapack" in line})
print(best, ",".join(blas) or "?")
"""


def clock_ghz():
    try:
        with open("/proc/cpuinfo") as f:
            mhz = [float(m) for m in re.findall(r"cpu MHz\s*:\s*([\d.]+)", f.read())]
        return max(mhz) / 1000.0 if mhz else None
    except OSError:
        return None


def ours(driver, threads, sizes):
    out = subprocess.run([driver, threads] + [str(n) for n in sizes], check=True,
                         capture_output=True, text=True).stdout
    target = re.search(r"SIMD target (\S+)", out).group(1)
    rows = {}
    for line in out.splitlines():
        if line.startswith("#"):
            continue
        n, _, seconds, _, _ = line.split()
        rows[int(n)] = float(seconds)
    return target, rows


def numpy_factor(n, one_thread):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if one_thread:
        env["OPENBLAS_NUM_THREADS"] = "1"
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, "-c", NUMPY_FACTOR, here, str(n)], check=True,
                         capture_output=True, text=True, env=env).stdout.split()
    return float(out[0]), out[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--n", type=int, nargs="+", default=[1000, 2000, 5000, 10000])
    parser.add_argument("--ports", type=int, default=4,
                        help="FP add plus multiply ports per core (4 on Zen 4/5, Golden Cove)")
    parser.add_argument("--ghz", type=float, default=None, help="clock (default: /proc/cpuinfo)")
    args = parser.parse_args()
    driver = os.path.join(args.build, "benchmarks", "cholesky_bench")
    cpus = len(os.sched_getaffinity(0))
    ghz = args.ghz or clock_ghz()

    target, ours_one = ours(driver, "1", args.n)
    _, ours_all = ours(driver, "all", args.n)
    lanes = {"avx512": 8, "avx2": 4, "sse4": 2, "neon": 2}.get(target, 1)
    peak = lanes * args.ports * ghz if ghz else None
    print(f"# {cpus} CPUs, our SIMD target {target}; peak without FMA ~ {lanes} lanes x "
          f"{args.ports} ports x {ghz:.2f} GHz = {peak:.1f} GFLOP/s per core"
          if peak else f"# {cpus} CPUs, our SIMD target {target}")
    flops = lambda n, s: n ** 3 / 3.0 / s * 1e-9  # noqa: E731
    print(f"{'n':>6} {'threads':>7} {'ours s':>9} {'GFLOP/s':>8} {'numpy s':>9} {'GFLOP/s':>8} "
          f"{'ours/numpy time':>15}")
    blas_seen = set()
    for n in args.n:
        for label, mine, one in (("1", ours_one, True), (str(cpus), ours_all, False)):
            theirs, blas = numpy_factor(n, one)
            blas_seen.add(blas)
            print(f"{n:>6} {label:>7} {mine[n]:>9.4f} {flops(n, mine[n]):>8.1f} {theirs:>9.4f} "
                  f"{flops(n, theirs):>8.1f} {mine[n] / theirs:>15.2f}", flush=True)
    print("# numpy's BLAS: " + "; ".join(sorted(blas_seen)))


if __name__ == "__main__":
    main()
