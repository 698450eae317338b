#!/usr/bin/env python3
"""What the split across MPI processes costs, on one machine.

  benchmarks/mpi_split.py [--build BUILD_DIR] [--n 20000] [--trainers maxviol,maxgain,krylov]
                          [--configs lib12,1x12,4x3] [--cache SIZE] [--repeat K]

Trains on a Friedman #1 regression set (d = 10, features standardised;
kernel_scale 0.1, ridge 0.01, tol 1e-3, as docs/performance.md) with
pairfit-mpi at each PROCESSES x THREADS configuration, checks that every
configuration writes the same model file, and prints the training time
(pairfit-mpi's own "Elapsed time", the solve alone) with the cores used,
the iterations, and per iteration the collectives and the bytes that each
process sends.  --cache is per process (default: every column, or every
row of krylov_fit, of the process's block).  Each time is the least of K
runs (default 1): on a shared machine the others' load only adds.  A
configuration libT runs
the library's own team of T threads in one process (benchmarks/train_driver,
full cache) for comparison.
"""
import argparse
import array
import hashlib
import math
import os
import random
import re
import struct
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORD_BYTES = 48  # one scan record (ScanRecord, core/team/chunk_scans.h)


def friedman1(n, path, seed=0):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        x = [rng.random() for _ in range(10)]
        y = (10 * math.sin(math.pi * x[0] * x[1]) + 20 * (x[2] - 0.5) ** 2 + 10 * x[3] + 5 * x[4]
             + rng.gauss(0.0, 1.0))
        rows.append((x, y))
    means = [sum(r[0][k] for r in rows) / n for k in range(10)]
    sds = [math.sqrt(sum((r[0][k] - means[k]) ** 2 for r in rows) / n) for k in range(10)]
    scaled = [[(x[k] - means[k]) / sds[k] for k in range(10)] for x, _ in rows]
    with open(path, "w") as f:
        for x, (_, y) in zip(scaled, rows):
            f.write(",".join(repr(v) for v in x) + "," + repr(y) + "\n")
    # The same problem for train_driver: int32 n, d, then X pattern after
    # pattern and y, little-endian doubles.
    with open(path + ".bin", "wb") as f:
        f.write(struct.pack("<ii", n, 10))
        array.array("d", [v for x in scaled for v in x]).tofile(f)
        array.array("d", [y for _, y in rows]).tofile(f)


def run_library_team(build, threads, trainer, data, n):
    """The library's own team in one process (benchmarks/train_driver)."""
    name = {"maxviol": "pairfit_maxviol", "maxgain": "pairfit_maxgain", "krylov": "krylov_fit"}[trainer]
    command = [os.path.join(build, "benchmarks", "train_driver"), name, "fast", data + ".bin", "0.1",
               "0.01", "1e-3", str(4.0 * n * n), str(threads)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return float(re.search(r"seconds ([0-9.]+)", out).group(1)), float(
        re.search(r"iterations ([0-9.]+)", out).group(1))


def run(build, processes, threads, trainer, data, model, cache):
    env = dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1")
    command = ["mpirun", "-np", str(processes), "--bind-to", "none", "--oversubscribe",
               os.path.join(build, "bin", "pairfit-mpi"), "train", "--trainer", trainer,
               "--kernel-scale", "0.1", "--ridge", "0.01", "--tol", "1e-3", "--cache", cache,
               "--threads", str(threads), data, model]
    out = subprocess.run(command, env=env, check=True, capture_output=True, text=True).stdout
    seconds = float(re.search(r"Elapsed time is ([0-9.]+) seconds", out).group(1))
    evaluations = float(re.search(r"Number of kernel evaluation is ([0-9]+)", out).group(1))
    # The model's record of --cache differs with the per-process cache;
    # everything else must be the same bits.
    with open(model, "rb") as f:
        kept = b"".join(line for line in f if not line.startswith(b"cache_budget "))
    digest = hashlib.sha256(kept).hexdigest()[:16]
    return seconds, evaluations, digest


def per_iteration(trainer, n, processes):
    """Collectives and bytes each process sends per iteration."""
    if trainer == "krylov":
        # One allgatherv of the product: each process sends its block of g rows.
        return 1, 8 * math.ceil((n - 1) / processes)
    scans = 2 if trainer == "maxgain" else 1
    return scans, scans * RECORD_BYTES


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--trainers", default="maxviol,maxgain,krylov")
    parser.add_argument("--configs", default="lib12,1x12,4x3")
    parser.add_argument("--cache", default=None)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()
    n = args.n
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "friedman1.csv")
        friedman1(n, data)
        print(f"n = {n}, d = 10, machine: {os.cpu_count()} cores, least of {args.repeat} runs, "
              f"load average at start {os.getloadavg()[0]:.1f}")
        print("| trainer | processes x threads | cores | iterations | time (s) | collectives/iter"
              " | bytes sent/iter/process | model sha256 (without cache_budget) |")
        print("|---|---|---:|---:|---:|---:|---:|---|")
        for trainer in args.trainers.split(","):
            digests = set()
            for config in args.configs.split(","):
                if config.startswith("lib"):
                    threads = int(config[3:])
                    seconds, iterations = min(run_library_team(args.build, threads, trainer, data, n)
                                              for _ in range(args.repeat))
                    print(f"| {trainer} | 1 x {threads} (library team, train_driver) | {threads} | "
                          f"{iterations:.0f} | {seconds:.2f} | 0 | 0 | |", flush=True)
                    continue
                processes, threads = (int(v) for v in config.split("x"))
                block = math.ceil(n / processes)
                cache = args.cache or f"{8 * n * block // 1024 + 1024}K"
                for _ in range(args.repeat):
                    seconds_k, evaluations, digest = run(args.build, processes, threads, trainer,
                                                         data, os.path.join(tmp, "m.model"), cache)
                    seconds = seconds_k if _ == 0 else min(seconds, seconds_k)
                    digests.add(digest)
                iterations = (evaluations / (2 * n + 1) if trainer != "krylov"
                              else evaluations / (n - 1) ** 2)
                collectives, sent = per_iteration(trainer, n, processes)
                if processes == 1:
                    collectives, sent = 0, 0
                print(f"| {trainer} | {processes} x {threads} | {processes * threads} | "
                      f"{iterations:.0f} | {seconds:.2f} | {collectives} | {sent} | {digest} |",
                      flush=True)
            print(f"<!-- {trainer}: {'same bits' if len(digests) == 1 else 'DIFFERENT BITS'} -->")


if __name__ == "__main__":
    main()
