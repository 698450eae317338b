#!/usr/bin/env python3
"""Ctrl-C in an Octave session: runs interrupt_session.m in octave-cli,
sends the process SIGINT while each long call is running, and checks that
every call ends with <trainer>:interrupted soon after, that the session's
later call gives the usual bits, its workspace is kept and its memory does
not grow over ten interrupts.  Prints the latency of each interrupt.

usage: interrupt_driver.py OCTAVE_CLI MEXDIR TESTDIR
"""
import os
import signal
import subprocess
import sys
import time

# How long a call runs before the signal: well inside the call, which
# takes minutes.
SETTLE_SECONDS = 1.0
# The error must come well before the call would have ended; a second is
# the aim, the bound is generous for a loaded machine.
LATENCY_BOUND_SECONDS = 10.0
# Ten interrupted calls may not keep their caches (14 MB each).
RSS_GROWTH_BOUND_KB = 20000


def main():
    octave, mexdir, testdir = sys.argv[1:4]
    command = [octave, "--norc", "--no-history", "--no-gui", "--quiet", "--eval",
               f"mexdir='{mexdir}'; testdir='{testdir}'; addpath(testdir); interrupt_session"]
    session = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, bufsize=1)
    failures = []
    results = {}
    sent_at = None
    trainer = None
    latencies = []
    for line in session.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        word, _, rest = line.rstrip("\n").partition(" ")
        if word == "calling":
            trainer = rest
            time.sleep(SETTLE_SECONDS)
            sent_at = time.monotonic()
            session.send_signal(signal.SIGINT)
        elif word == "caught":
            latency = time.monotonic() - sent_at
            latencies.append((trainer, latency))
            identifier, message, _ = rest.split("|")
            print(f"  {trainer}: the error came {latency * 1000:.0f} ms after SIGINT")
            if identifier != f"{trainer}:interrupted":
                failures.append(f"{trainer}: identifier {identifier}")
            if not (message.startswith(f"{trainer}: Training interrupted after ") and
                    message.endswith(" iterations.")):
                failures.append(f"{trainer}: message {message!r}")
            if latency > LATENCY_BOUND_SECONDS:
                failures.append(f"{trainer}: the error came {latency:.1f} s after SIGINT")
        elif word == "finished":
            failures.append(f"{trainer}: the call ran to its end despite SIGINT")
        elif word in ("bits", "workspace", "rss"):
            results[word] = rest.split()
    status = session.wait()
    if status != 0:
        failures.append(f"octave-cli exited with status {status}")
    # Each trainer of the session's first round once, then ten more of one.
    if len(latencies) != 14:
        failures.append(f"{len(latencies)} interrupted calls, expected 14")
    if results.get("bits") != ["1"]:
        failures.append("the call after the interrupts did not give the usual bits")
    if results.get("workspace") != ["1"]:
        failures.append("the workspace did not survive the interrupts")
    if "rss" in results:
        first, last = (int(v) for v in results["rss"])
        print(f"  resident memory: {first} kB after the first interrupts, {last} kB after ten more")
        if last - first > RSS_GROWTH_BOUND_KB:
            failures.append(f"resident memory grew by {last - first} kB over ten interrupts")
    else:
        failures.append("no memory figures")
    if latencies:
        print("  latency: longest %.0f ms, median %.0f ms" % (
            max(l for _, l in latencies) * 1000,
            sorted(l for _, l in latencies)[len(latencies) // 2] * 1000))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
