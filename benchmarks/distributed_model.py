#!/usr/bin/env python3
"""A model of pairfit-mpi's time on P machines, from measured figures.

  benchmarks/distributed_model.py

Prints the table of docs/distributed.md.  Every input is a figure
measured on this project's benchmark machine (15-core AMD EPYC, AVX2;
benchmarks/mpi_split.py and docs/performance.md), except the two networks'
latency and bandwidth, which are typical published values (MPI over TCP on
10 GbE; MPI over RDMA on 100 Gb InfiniBand or RoCE), not measured here.

Per iteration, on P machines of C cores each:

  pair trainers  t = n * a / (P * C) + E * s + E * (ceil(log2 P) * alpha + (P - 1) * 48 / beta)
                 E exchanges per iteration (maxviol 1, maxgain 2), a the sweeps' time per
                 element on one core, s the rest of an iteration per exchange on one
                 machine; every column cached (8 n^2 / P bytes per machine), else
                 "cache short"; plus the n^2 kernel values that fill the cache once
  krylov_fit     t = 8 n^2 / (P * B) for stored rows, or n^2 / (P * C * r) recomputed,
                 + ceil(log2 P) * alpha + 8 n (P - 1) / P / beta (the allgather of the product)

and the iterations grow as a power of n fitted to the runs at n = 10^4
and 2 * 10^4 on Friedman #1 (kernel_scale 0.1, ridge 0.01, tol 1e-3): an
extrapolation that holds for that kind of problem only.
"""
import math

CORES = 12                  # per machine
MEMORY = 128e9              # bytes per machine for the cache
# Measured (docs/performance.md micro-benchmarks, one core, columns in cache).
SWEEP_NS = {"maxviol": 0.52, "maxgain": 1.04}
EXCHANGES = {"maxviol": 1, "maxgain": 2}
# The rest of an iteration per exchange on a 12-thread team: the exchange
# itself, the step's kernel values, the column look-ups (mpi_split.py at
# n = 2 * 10^4, 1 x 12: time / iterations, less the sweeps, / exchanges).
OTHER_US = {"maxviol": 6.4, "maxgain": 4.2}
PRODUCT_BYTES_PER_S = 69e9  # stored rows, one machine's 12 threads (mpi_split.py, krylov 1 x 12)
RECOMPUTE_PER_CORE = 51e6   # recomputed entries per second per core (performance.md, h = 0)
# Iterations at n = 10^4 (performance.md) and 2 * 10^4 (mpi_split.py).
ITERATIONS = {"maxviol": (1094387, 2513017), "maxgain": (492727, 1036568), "krylov": (536, 719)}
NETWORKS = {"10 GbE": (25e-6, 1.25e9), "100 Gb": (1.5e-6, 12.5e9)}


def iterations(trainer, n):
    low, high = ITERATIONS[trainer]
    exponent = math.log(high / low) / math.log(2.0)
    return low * (n / 1e4) ** exponent


def pair_time(trainer, n, machines, network):
    alpha, beta = NETWORKS[network]
    if 8.0 * n * n / machines > MEMORY:
        return None
    steps = math.ceil(math.log2(machines)) if machines > 1 else 0
    compute = n * SWEEP_NS[trainer] * 1e-9 / (EXCHANGES[trainer] * machines * CORES) + \
        OTHER_US[trainer] * 1e-6
    network_time = steps * alpha + (machines - 1) * 48 / beta if machines > 1 else 0.0
    # Every column is filled once: n^2 kernel values over all the cores.
    fills = n * n / (machines * CORES * RECOMPUTE_PER_CORE)
    return fills + iterations(trainer, n) * (compute + EXCHANGES[trainer] * network_time)


def krylov_time(n, machines, network):
    alpha, beta = NETWORKS[network]
    if 8.0 * n * n / machines <= MEMORY:
        compute = 8.0 * n * n / (machines * PRODUCT_BYTES_PER_S)
    else:
        compute = n * n / (machines * CORES * RECOMPUTE_PER_CORE)
    steps = math.ceil(math.log2(machines)) if machines > 1 else 0
    network_time = steps * alpha + 8.0 * n * (machines - 1) / machines / beta if machines > 1 else 0.0
    return iterations("krylov", n) * (compute + network_time)


def cell(seconds):
    if seconds is None:
        return "cache short"
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    if seconds < 2 * 86400:
        return f"{seconds / 3600:.1f} h"
    return f"{seconds / 86400:.0f} d"


def main():
    machines_list = (1, 4, 16, 64, 256)
    print("| n | trainer | network | " + " | ".join(f"P = {p}" for p in machines_list) + " |")
    print("|---:|---|---|" + "---:|" * len(machines_list))
    for n in (100_000, 1_000_000):
        for trainer in ("maxviol", "maxgain", "krylov"):
            for network in NETWORKS:
                cells = []
                for machines in machines_list:
                    t = (krylov_time(n, machines, network) if trainer == "krylov"
                         else pair_time(trainer, n, machines, network))
                    cells.append(cell(t))
                print(f"| {n:,} | {trainer} | {network} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
