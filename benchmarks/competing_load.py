#!/usr/bin/env python3
"""Every trainer beside competing CPU-bound processes.

Trains each trainer on Friedman #1 (d = 10, standardised; kernel_scale 0.1,
ridge 0.01, tol 1e-3, a full cache: cache_budget = 4 n^2) through
benchmarks/train_driver, at KT_THREADS 1 and all, while 0, 2, 4, 8 and 15
busy processes run beside it.  The script starts the busy processes itself
(each a loop that never sleeps, pinned to nothing) and stops them after
each group of runs.  Every line shows the time, the team that the pair
trainers used (the workers taking part, averaged over the iterations, with
the fewest and the most, and after "t" their mean weighed by time), the
1-minute load average when the run started, and the core count.

Two drivers can be compared in the same run (--driver, and --before for the
driver of an earlier build): their runs alternate, so that both see the same
machine.  Runs that take longer than --timeout seconds are stopped and shown
as "> T".  --fixed adds runs at fixed team sizes beside 4 busy processes
(the team's own resizing overruled: train_driver --fixed-team), to compare
`all` with the best fixed size of the same run; --fixed-loads names the
busy counts beside which they run (4 by default).

Other work on the machine changes the figures: --quiet waits (up to
--quiet-wait seconds, polling every 20 s) before each group until the
1-minute load average is below the given value, and the load average is
printed beside every figure in any case.

  competing_load.py [--driver PATH] [--before PATH] [--sizes 5000,20000]
                    [--loads 0,2,4,8,15] [--trainers a,b] [--repeats 5000:2,20000:1]
                    [--loads-at 20000:0,4,15] [--fixed 4,8,11] [--fixed-loads 4]
                    [--timeout 5000:60,20000:150] [--one-thread-once]
                    [--quiet 4] [--quiet-wait 300] [--markdown FILE] [--spin-pauses N]
                    [--spins 64,512,4096,32768] [--spin-loads 0,4]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from end_to_end import (KERNEL_SCALE, RIDGE, TOL, TRAINERS, cholesky_workspace_bytes,  # noqa: E402
                        friedman1, write_problem)

BUSY = "while True:\n    pass\n"


def load_average():
    return os.getloadavg()[0]


def cpu_count():
    return len(os.sched_getaffinity(0))


def start_busy(count, nice=0):
    def lower_priority():
        os.nice(nice)
    return [subprocess.Popen([sys.executable, "-c", BUSY],
                             preexec_fn=lower_priority if nice else None)
            for _ in range(count)]


def stop_busy(processes):
    for p in processes:
        p.kill()
    for p in processes:
        p.wait()


def wait_for_quiet(limit, longest):
    if limit is None:
        return
    waited = 0
    while load_average() >= limit and waited < longest:
        print("# load average %.2f, waiting for it to fall below %.1f" % (load_average(), limit),
              flush=True)
        time.sleep(20)
        waited += 20


def run_driver(driver, trainer, data, n, threads, timeout, extra):
    budget = 4.0 * n * n
    if trainer == "cholesky_fit":
        budget = max(budget, cholesky_workspace_bytes(n))
    command = [driver, trainer, "fast", data, repr(KERNEL_SCALE), repr(RIDGE), repr(TOL),
               repr(budget), str(threads)] + extra
    load = load_average()
    start = time.monotonic()
    try:
        out = subprocess.run(command, check=True, capture_output=True, text=True,
                             timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return {"seconds": None, "elapsed": time.monotonic() - start, "load": load, "team": "-",
                "checksum": "-"}
    except subprocess.CalledProcessError as error:
        print("# %s failed: %s" % (" ".join(command), error.stderr.strip()), flush=True)
        return {"seconds": None, "load": load, "team": "failed", "checksum": "-"}
    fields = out.split()
    values = dict(zip(fields[0::2], fields[1::2]))
    team = "-"
    if "team_mean" in values:
        team = "%s (%s-%s)" % (values["team_mean"], values["team_min"], values["team_max"])
        if "team_time_mean" in values:
            team += " t %s" % values["team_time_mean"]
    return {"seconds": float(values["seconds"]), "load": load, "team": team,
            "checksum": values["checksum"]}


def shown(result, timeout):
    return "> %d" % timeout if result["seconds"] is None else "%.3f" % result["seconds"]


def parse_repeats(text):
    out = {}
    for part in text.split(","):
        size, count = part.split(":")
        out[int(size)] = int(count)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--driver", default=os.path.join(ROOT, "build-release", "benchmarks",
                                                         "train_driver"))
    parser.add_argument("--before", default=None)
    parser.add_argument("--sizes", default="5000,20000")
    parser.add_argument("--loads", default="0,2,4,8,15")
    parser.add_argument("--trainers", default=",".join(TRAINERS))
    parser.add_argument("--threads", default="1,all")
    parser.add_argument("--repeats", default="5000:2,20000:1")
    parser.add_argument("--fixed", default="4,8,11")
    parser.add_argument("--fixed-size", type=int, default=5000)
    parser.add_argument("--fixed-loads", default="4",
                        help="the busy counts beside which the --fixed sizes run")
    parser.add_argument("--timeout", default="5000:60,20000:150")
    parser.add_argument("--loads-at", default="20000:0,4,15",
                        help="per size, the busy counts to run instead of --loads")
    parser.add_argument("--one-thread-once", action="store_true",
                        help="one-thread runs on --driver only: one thread starts no team, "
                        "so both builds run the same code there")
    parser.add_argument("--quiet", type=float, default=None)
    parser.add_argument("--quiet-wait", type=int, default=300)
    parser.add_argument("--markdown", default=None)
    parser.add_argument("--spin-pauses", default=None)
    parser.add_argument("--spins", default="",
                        help="pause counts to try, with --driver at all threads, beside the "
                        "busy counts of --spin-loads (n = --fixed-size)")
    parser.add_argument("--spin-loads", default="0,4")
    args = parser.parse_args()

    sizes = [int(s) for s in args.sizes.split(",") if s]
    loads = [int(s) for s in args.loads.split(",") if s]
    trainers = [t for t in args.trainers.split(",") if t]
    threads_list = [t for t in args.threads.split(",") if t]
    repeats = parse_repeats(args.repeats)
    timeouts = parse_repeats(args.timeout)
    loads_at = {}
    for part in args.loads_at.split(";"):
        if part:
            size, counts = part.split(":")
            loads_at[int(size)] = [int(c) for c in counts.split(",")]
    fixed = [int(s) for s in args.fixed.split(",") if s]
    drivers = [("after", args.driver)]
    if args.before:
        drivers.insert(0, ("before", args.before))
    extra = [] if args.spin_pauses is None else ["--spin-pauses", args.spin_pauses]
    cpus = cpu_count()
    print("# %d cores; Friedman #1, d = 10, kernel_scale %g, ridge %g, tol %g, full cache"
          % (cpus, KERNEL_SCALE, RIDGE, TOL), flush=True)
    header = "| n | trainer | busy | threads | build | seconds | team | load | cores |"
    rows = []

    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            data = os.path.join(tmp, "friedman1_%d.bin" % n)
            X, y = friedman1(n)
            write_problem(data, X, y)
            timeout = timeouts.get(n, 90)
            for busy in loads_at.get(n, loads):
                wait_for_quiet(args.quiet, args.quiet_wait)
                processes = start_busy(busy)
                try:
                    time.sleep(1.0)
                    plans = [(trainer, threads, []) for trainer in trainers
                             for threads in threads_list]
                    if (str(busy) in args.fixed_loads.split(",")
                            and n == args.fixed_size):
                        plans += [(trainer, str(k), ["--fixed-team"]) for trainer in trainers
                                  for k in fixed]
                    if n == args.fixed_size and str(busy) in args.spin_loads.split(","):
                        plans += [(trainer, "all", ["--spin-pauses", spin])
                                  for trainer in trainers if trainer.startswith("pairfit")
                                  for spin in args.spins.split(",") if spin]
                    for trainer, threads, more in plans:
                        for _ in range(repeats.get(n, 1)):
                            for build, driver in drivers:
                                if more and build == "before":
                                    continue  # a fixed team or spin is the new build's knob
                                if (args.one_thread_once and threads == "1"
                                        and build == "before"):
                                    continue
                                r = run_driver(driver, trainer, data, n, threads, timeout,
                                               extra + more)
                                label = threads
                                if "--fixed-team" in more:
                                    label += " fixed"
                                if "--spin-pauses" in more:
                                    label += " spin " + more[more.index("--spin-pauses") + 1]
                                row = "| %d | %s | %d | %s | %s | %s | %s | %.1f | %d |" % (
                                    n, trainer, busy, label, build, shown(r, timeout),
                                    r["team"], r["load"], cpus)
                                rows.append(row)
                                print(row, flush=True)
                finally:
                    stop_busy(processes)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(header + "\n|---|---|---:|---|---|---:|---|---:|---:|\n")
            f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
