#!/usr/bin/env python3
"""Ctrl-C in Octave: how long after SIGINT each trainer's call raises
<trainer>:interrupted, and what looking for Ctrl-C costs a run.

Latency: for each trainer and thread setting, octave-cli loads Friedman #1
(d = 10, the performance page's problem) at --n patterns, starts the call
with a tenth of the cache (cache_budget = 4 n^2 / 10), and after --settle
seconds this script sends it SIGINT and times the arrival of the error.

Cost (--cost): benchmarks/train_driver runs the first --cost-iterations
iterations of each trainer with and without the gateways' monitor
(its --interrupt-monitor option), alternately, --repeats times each; the
least CPU times (user and system, every thread, which a busy machine
disturbs less than the wall-clock time) are compared.

usage: interrupt_latency.py BUILD [--n N] [--settle S] [--cost]
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from end_to_end import friedman1, write_problem  # noqa: E402

TRAINERS = ("pairfit_maxviol", "pairfit_maxgain", "krylov_fit")


def latency(build, data, n, trainer, threads, settle):
    mexdir = os.path.join(build, "mex", "octave")
    script = (f"addpath('{mexdir}'); fid = fopen('{data}', 'rb'); n = fread(fid, 1, 'int32'); "
              f"d = fread(fid, 1, 'int32'); X = fread(fid, [d n], 'double'); "
              f"y = fread(fid, n, 'double'); fclose(fid); "
              f"printf('calling\\n'); fflush(stdout); t = tic; "
              f"try; {trainer}(X, y, 0.1, 0.01, 1e-3, 4 * n * n / 10); printf('finished\\n'); "
              f"catch e; printf('caught %s|%s|%.3f\\n', e.identifier, e.message, toc(t)); end; "
              f"fflush(stdout);")
    env = dict(os.environ, KT_THREADS=threads)
    session = subprocess.Popen(["octave-cli", "--norc", "--no-history", "--quiet", "--eval", script],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    sent = None
    result = None
    for line in session.stdout:
        if line.startswith("calling"):
            time.sleep(settle)
            sent = time.monotonic()
            session.send_signal(signal.SIGINT)
        elif line.startswith("caught"):
            seconds = time.monotonic() - sent
            identifier, message, _ = line[7:].rstrip("\n").split("|")
            result = (seconds, identifier, message)
        elif line.startswith("finished"):
            result = (None, "finished", "")
    session.wait()
    return result


def driver_seconds(build, data, trainer, threads, iterations, monitor):
    n = int.from_bytes(open(data, "rb").read(4), "little")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([os.path.join(build, "benchmarks", "train_driver"), trainer, "fast", data,
                          "0.1", "0.01", "1e-3", str(4 * n * n / 10), threads, str(iterations)]
                         + (["--interrupt-monitor"] if monitor else []),
                         capture_output=True, text=True, check=True).stdout.split()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, out[out.index("checksum") + 1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--n", type=int, default=20000)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--cost", action="store_true")
    parser.add_argument("--no-latency", action="store_true", help="the cost table alone")
    parser.add_argument("--cost-threads", default="1,all", help="thread settings of the cost runs")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cost-iterations", type=int, default=0,
                        help="pair iterations for the cost runs (krylov_fit: one in 2500, at least 2); "
                             "default 200000 * 20000 / n")
    args = parser.parse_args()
    cpus = len(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as scratch:
        data = os.path.join(scratch, "friedman1.bin")
        X, y = friedman1(args.n)
        write_problem(data, X, y)
        print(f"n = {args.n}, d = 10, a tenth of the cache, cores: {cpus}")
        print("| trainer | threads | SIGINT after | error after SIGINT | message |")
        print("|---|---|---:|---:|---|")
        for trainer in () if args.no_latency else TRAINERS:
            for threads in ("1", "all"):
                seconds, identifier, message = latency(args.build, data, args.n, trainer, threads,
                                                       args.settle)
                shown = "did not stop" if seconds is None else f"{seconds * 1000:.0f} ms"
                print(f"| {trainer} | {threads} | {args.settle:.0f} s | {shown} | {message} |",
                      flush=True)
        if not args.cost:
            return
        pair_iterations = args.cost_iterations or 200000 * 20000 // args.n
        print()
        print("| trainer | threads | iterations | without monitor (CPU s) | with monitor (CPU s) | cost | same bits |")
        print("|---|---|---:|---:|---:|---:|:---:|")
        for trainer in TRAINERS:
            iterations = max(2, pair_iterations // 2500) if trainer == "krylov_fit" else pair_iterations
            for threads in args.cost_threads.split(","):
                best = {False: float("inf"), True: float("inf")}
                sums = set()
                for _ in range(args.repeats):
                    for monitor in (False, True):
                        seconds, checksum = driver_seconds(args.build, data, trainer, threads,
                                                           iterations, monitor)
                        best[monitor] = min(best[monitor], seconds)
                        sums.add(checksum)
                cost = (best[True] - best[False]) / best[False] * 100
                print(f"| {trainer} | {threads} | {iterations} | {best[False]:.3f} | {best[True]:.3f} "
                      f"| {cost:+.1f}% | {'yes' if len(sums) == 1 else 'no'} |", flush=True)


if __name__ == "__main__":
    main()
