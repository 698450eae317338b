#!/usr/bin/env bash
# run_fuzzer.sh FUZZER CORPUS.tar.gz SECONDS: runs a libFuzzer binary for
# SECONDS on the stored corpus (unpacked into a scratch folder, so the stored
# one is left as it is), then prints the calls made and the coverage reached.
# A crash, a sanitizer report, a leak or an input slower than 10 s fails the
# run; the input that did it is left in the working directory as crash-*,
# leak-* or timeout-*.
#
# To refresh the stored corpus after a longer run into DIR:
#   FUZZER -merge=1 NEW DIR && tar -C NEW -czf CORPUS.tar.gz .
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/corpus"
tar -C "$scratch/corpus" -xzf "$corpus"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=512 \
  -print_final_stats=1 "$scratch/corpus" 2>"$scratch/log" || { tail -n 60 "$scratch/log"; exit 1; }
grep -E '^#[0-9]+.*(INITED|DONE)|stat::number_of_executed_units|stat::new_units_added' "$scratch/log"
