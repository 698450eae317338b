#!/usr/bin/env python3
"""Alternating rounds of one trainer beside competing load, compared in pairs.

Beside B busy processes (those of competing_load.py, at nice N with --nice),
each round runs every configuration once, in the given order in even rounds
and reversed in odd ones, so that neighbouring runs see the same machine.
A configuration is LABEL=DRIVER@THREADS, THREADS as KT_THREADS, with "+f"
for a team kept at its starting size (train_driver --fixed-team).  Every run
prints its time, the team, the load average and the core count; at the end
each configuration is held against the first one: the geometric mean of the
ratio of their times within each round, with a 95 % bootstrap interval, and
the rounds where it was slower.  Single runs beside a full machine spread by
±15 %; the ratio within rounds resolves a few per cent in some tens of
rounds.

  paired_load.py [--busy 15] [--nice 0] [--size 5000] [--rounds 20]
                 [--trainer pairfit_maxviol] [--timeout 120]
                 one=build-release/benchmarks/train_driver@1 all=...@all
"""
import argparse
import math
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from competing_load import cpu_count, run_driver, start_busy, stop_busy  # noqa: E402
from end_to_end import friedman1, write_problem  # noqa: E402


def paired_ratio(times, label, base):
    logs = [math.log(t[label] / t[base]) for t in times if label in t and base in t]
    if not logs:
        return None
    rng = random.Random(1)
    means = sorted(math.exp(sum(rng.choice(logs) for _ in logs) / len(logs))
                   for _ in range(4000))
    return (math.exp(sum(logs) / len(logs)), means[100], means[3899], len(logs),
            sum(x > 0 for x in logs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--busy", type=int, default=15)
    parser.add_argument("--nice", type=int, default=0)
    parser.add_argument("--size", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--trainer", default="pairfit_maxviol")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("configs", nargs="+", help="LABEL=DRIVER@THREADS[+f]")
    args = parser.parse_args()
    configs = []
    for text in args.configs:
        label, _, run = text.partition("=")
        driver, _, threads = run.rpartition("@")
        if not label or not driver or not threads:
            parser.error("a configuration is LABEL=DRIVER@THREADS: %r" % text)
        if not os.access(driver, os.X_OK):
            parser.error("%s: no such driver (build benchmarks/train_driver)" % driver)
        configs.append((label, driver, threads))

    data = os.path.join(tempfile.mkdtemp(), "problem.bin")
    X, y = friedman1(args.size, 0)
    write_problem(data, X, y)
    busy = start_busy(args.busy, args.nice)
    time.sleep(2)
    times = []
    try:
        for round_ in range(args.rounds):
            times.append({})
            for label, driver, threads in (configs if round_ % 2 == 0 else configs[::-1]):
                extra = ["--fixed-team"] if threads.endswith("+f") else []
                result = run_driver(driver, args.trainer, data, args.size,
                                    threads.removesuffix("+f"), args.timeout, extra)
                if result["seconds"] is not None:
                    times[-1][label] = result["seconds"]
                shown = "-" if result["seconds"] is None else "%.3f" % result["seconds"]
                print("%d %s %s team %s load %.1f cores %d" % (
                    round_, label, shown, result["team"], result["load"], cpu_count()),
                    flush=True)
    finally:
        stop_busy(busy)
    base = configs[0][0]
    for label, _, _ in configs[1:]:
        ratio = paired_ratio(times, label, base)
        if ratio is None:
            continue
        print("%s / %s: geometric mean %.3f, 95%% [%.3f, %.3f], rounds %d, slower in %d" % (
            (label, base) + ratio))


if __name__ == "__main__":
    main()
