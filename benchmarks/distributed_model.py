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
  pcg_fit        t = n^2 / (2 P C v') (each process's share of the symmetric product's
                 tiles) + 4 n k * g / (P C) (the apply of both systems on each process's
                 rows of F) + 2 ((P - 1 + c - 1) (alpha + 8 n / (c beta)) + ceil(log2 P) alpha
                 + 2 * 8 n / beta) (per system, the row sums along the chain of processes
                 in c chunks of one product block of rows, then the last process's
                 broadcast) + the apply's F'v along the chain in chunks of 512 columns, its
                 broadcast and the allgather of z (16 n (P - 1) / P bytes), after a set-up
                 of n k^2 (a + b (1 + (P - 1) / c')) / (P C) (the rounds' rows and F'F, each
                 process its rows of F; F'F's sums along the chain in c' = max(8, P)
                 chunks) + L's
                 k^3 / 3 * b / C on every process + 4 k^2 / beta (the rounds' gathers
                 of the candidates' rows) + k / 64 * 8 n / beta (the residual
                 diagonal's) + F'F's chain and broadcast, with k the rank rule's
                 (max(2000, 20 sqrt(n)), and no more than half of the P machines' memory
                 holds in F, which the processes share by rows), and iterations
                 69 (n / 10^5)^0.46 (2000 / k)^1.1, the power laws
                 fitted to the runs on Friedman #1 (33 at n = 2 * 10^4 and 69 at 10^5 with
                 k = 2000, 15 and 32 with k = 4000): its iterations depend on the spectrum
                 and on k, not on P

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
# pcg_fit, measured with pairfit and pairfit-mpi at n = 10^4 on Friedman #1
# (k = 838, one thread a process, docs/distributed.md): kernel values a
# second per core of the symmetric product (v', each process its share of
# the tiles), the set-up's time per n k^2 on one core split by rows (a) and
# on every process (b), and the apply's time per multiply-add (g).
PCG_SYMMETRIC_VALUES_PER_CORE = 2.9e8
PCG_APPLY_S = 1.0e-9
# A machine's whole team gets less per core than one thread alone: at
# n = 10^5 (k = 6324, 14 threads) an iteration's product ran at 1.8e8 values
# a second per core.
PCG_TEAM_EFFICIENCY = 0.62
# The set-up on the vector code, measured as a whole at n = 10^5, k = 6324 on
# 14 threads (30.4 s: 1.06e-10 s per n k^2 on one core), split half and half
# between the rounds' rows and F'F (both split over the processes by rows
# of F); L, k^3 / 6 multiply-adds on every process, at F'F's rate per
# multiply-add.
PCG_SETUP_SPLIT_S = 5.3e-11
PCG_SETUP_WHOLE_S = 5.3e-11
PCG_F_SHARE = 0.5           # of a machine's memory, for F


def pcg_rank(n, machines=1):
    """The rank rule's ceiling, within PCG_F_SHARE of the machines' memory
    (each holds its block of F's rows)."""
    return min(n, max(2000, int(20.0 * math.sqrt(n))),
               int(PCG_F_SHARE * MEMORY * machines / (8.0 * n)))


def pcg_iterations(n, k):
    """Friedman #1's iterations, fitted: 69 at n = 10^5 with k = 2000."""
    return 69.0 * (n / 1e5) ** 0.46 * (2000.0 / k) ** 1.1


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


def pcg_time(n, machines, network, iterations=None):
    alpha, beta = NETWORKS[network]
    k = pcg_rank(n, machines)
    if iterations is None:
        iterations = pcg_iterations(n, k)
    partials = 16.0 * n * math.ceil(n / max(256, 256 * math.ceil(n / 65536)))
    if 8.0 * n * k / machines + partials > MEMORY:
        return None
    links = max(8, machines)
    fill = 1.0 + (machines - 1) / links
    setup = n * k * k * (PCG_SETUP_SPLIT_S + PCG_SETUP_WHOLE_S * fill) / (machines * CORES)
    setup += k ** 3 / 3.0 * PCG_SETUP_WHOLE_S / CORES
    team = CORES * PCG_TEAM_EFFICIENCY
    product = n * n / (2.0 * machines * team * PCG_SYMMETRIC_VALUES_PER_CORE)
    apply = 4.0 * n * k * PCG_APPLY_S / (machines * CORES)
    if machines == 1:
        gathers = 0.0
    else:
        steps = math.ceil(math.log2(machines))
        gram = 8.0 * k * k / 2.0
        # A round's candidates' rows (64 of l entries, l from 0 to k) and the
        # residual diagonal, each gathered once a round, k / 64 rounds.
        setup += k / 64.0 * (steps * alpha + 8.0 * 64 * k / 2.0 / beta + 8.0 * n / beta)
        setup += (machines - 1 + links - 1) * (alpha + gram / links / beta)
        setup += links * steps * alpha + 2 * gram / beta
        gathers = 2 * pcg_chain_seconds(n, machines, alpha, beta)
        # The apply's F'v of both systems along the chain, its broadcast,
        # and the allgather of z.
        chunks = math.ceil(k / 512)
        gathers += 2 * (machines - 1 + chunks - 1) * (alpha + 8.0 * 512 / beta)
        gathers += steps * alpha + 2 * 16.0 * k / beta
        gathers += 2 * (steps * alpha + 8.0 * n * (machines - 1) / machines / beta)
    return setup + iterations * (product + apply + gathers)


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
        for trainer in ("maxviol", "maxgain", "krylov", "pcg"):
            for network in NETWORKS:
                cells = []
                for machines in machines_list:
                    if trainer == "pcg":
                        t = pcg_time(n, machines, network)
                    elif trainer == "krylov":
                        t = krylov_time(n, machines, network)
                    else:
                        t = pair_time(trainer, n, machines, network)
                    cells.append(cell(t))
                print(f"| {n:,} | {trainer} | {network} | " + " | ".join(cells) + " |")
    print()
    big = 1_000_000
    for p in machines_list:
        k = pcg_rank(big, p)
        its = pcg_iterations(big, k)
        setup = pcg_time(big, p, '10 GbE', 0)
        print(f"pcg at n = 10^6 on P = {p} (10 GbE): k = {k}, {its:.0f} iterations of "
              f"{cell((pcg_time(big, p, '10 GbE') - setup) / its)}, set-up {cell(setup)}")
    print("pcg against the runs of docs/distributed.md (n = 10^4, k = 838, 57 products, one core a "
          "process, no network): " +
          ", ".join(f"P = {p} {pcg_measured_check(p):.1f} s" for p in (1, 2, 4)))


def pcg_chain_seconds(n, machines, alpha, beta):
    """One system's row sums along the chain of processes, in chunks of one
    product block of rows, and the last process's broadcast of them."""
    block = 256 * max(1, math.ceil(n / 65536))
    chunks = math.ceil(n / block)
    steps = math.ceil(math.log2(machines))
    chain = (machines - 1 + chunks - 1) * (alpha + 8.0 * n / chunks / beta)
    return chain + steps * alpha + 2 * 8.0 * n / beta


def pcg_measured_check(processes, n=10_000, k=838, products=57):
    """The model's time for the measured runs: one core a process, shared memory."""
    fill = 1.0 + (processes - 1) / max(8, processes)
    setup = n * k * k * (PCG_SETUP_SPLIT_S + PCG_SETUP_WHOLE_S * fill) / processes
    setup += k ** 3 / 3.0 * PCG_SETUP_WHOLE_S
    product = n * n / (2.0 * processes * PCG_SYMMETRIC_VALUES_PER_CORE)
    return setup + products * (product + 4.0 * n * k * PCG_APPLY_S / processes)


if __name__ == "__main__":
    main()
