#!/usr/bin/env bash
# pairfit-mpi on a cluster of four hosts made of network namespaces on this
# machine: each host a namespace with its own host name and one address on a
# bridge (in a fifth namespace), mpirun in the first one with a hostfile of
# their addresses and a launcher agent that enters a host's namespace where
# ssh would log in to it, the processes talking TCP (--mca btl tcp,self).
#
#   cluster_test.sh [--measure | --partition] PAIRFIT PAIRFIT_MPI MPIRUN
#
# It checks that
#   - every trainer writes pairfit's model byte for byte at 1, 2 and 4
#     hosts, and predict pairfit's predictions;
#   - an output that cannot be written fails at once, before the data is
#     read, with nothing left;
#   - a pair trainer across hosts prints the time its exchange takes and
#     the model's prediction against one process, and is refused without
#     --force where the exchange dominates (here, at the test's sizes);
#   - a rank killed with SIGKILL, SIGTERM to mpirun and a stopped rank each
#     end the whole job within a bound, with the message naming the host,
#     and leave no process on any host and no file;
#   - a host cut off by nftables in its namespace ends the job too, by Open
#     MPI's keepalive or, where that has not acted, by pairfit-mpi's watchdog
#     and launcher guards (also with the watchdog made to come first), with
#     nothing left on any host, the cut one included.  --partition runs
#     these two checks alone (to run them many times).
# Then it prints the table of those faults: the time to the end of the job,
# mpirun's exit status, the message and what was left.
#
# With --measure it checks nothing: on the same network it measures TCP
# between two hosts (the round trip of 48 bytes, the rate of a long
# stream, with python3) and times pairfit_maxgain and pcg_fit at 1, 2 and 4
# hosts, and prints the figures with the core count and the load average.
#
# The addresses exist only inside the namespaces that this script makes,
# and every packet stays among them.  Everything it makes (namespaces,
# processes, files) goes when it ends, whether its checks pass or fail.  It
# needs root, ip (iproute2), unshare (util-linux) and nft (nftables); where
# it cannot make namespaces it says so in one line and exits with 77, which
# ctest counts as skipped.
set -uo pipefail

measure=0 partition=0
case "${1:-}" in
  --measure) measure=1; shift ;;
  --partition) partition=1; shift ;;
esac
if [ $# -ne 3 ]; then
  echo "usage: $0 [--measure | --partition] PAIRFIT PAIRFIT_MPI MPIRUN" >&2
  exit 2
fi
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
pairfit=$(absolute "$1") pairfit_mpi=$(absolute "$2") mpirun=$(command -v "$3")
skip=77

skip_because() {
  echo "Skipping the cluster test: $*"
  exit $skip
}
[ "$(id -u)" -eq 0 ] || skip_because "it needs root to make network namespaces"
for tool in ip unshare nft; do
  command -v $tool >/dev/null || skip_because "$tool not found"
done

hosts=4
# Names of this run's own, so that runs side by side do not meet.
tag=ktcluster$$
subnet=10.213.28
switch=${tag}sw
namespace() { echo "${tag}h$1"; }
address() { echo "$subnet.$(($1 + 1))"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/pairfit-cluster.XXXXXX")
failures=0
started=()  # mpirun's process ids

clean_up() {
  local pid h ns
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for h in $(seq 0 $((hosts - 1))); do
    ns=$(namespace "$h")
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  ip netns del "$switch" 2>/dev/null
  rm -rf "$work"
}
trap clean_up EXIT
trap 'exit 1' INT TERM HUP

# What an earlier run left when it was killed before it could clean up
# (SIGKILL): its namespaces, named after a process that is gone.
for ns in $(ip netns list 2>/dev/null | grep -o '^ktcluster[0-9]*[a-z0-9]*'); do
  pid=${ns#ktcluster}
  pid=${pid%%[a-z]*}
  [ -d "/proc/$pid" ] && continue
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
done

# The switch: a bridge in a namespace of its own; each host's eth0 is a
# veth whose other end is a port of the bridge.
ip netns add "$switch" 2>/dev/null || skip_because "cannot make network namespaces here"
ip -n "$switch" link add br0 type bridge &&
  ip -n "$switch" link set br0 up || skip_because "cannot make a bridge here"
for h in $(seq 0 $((hosts - 1))); do
  ns=$(namespace "$h")
  ip netns add "$ns" &&
    ip -n "$ns" link set lo up &&
    ip -n "$ns" link add eth0 type veth peer name port$h netns "$switch" &&
    ip -n "$switch" link set port$h master br0 &&
    ip -n "$switch" link set port$h up &&
    ip -n "$ns" addr add "$(address "$h")/24" dev eth0 &&
    ip -n "$ns" link set eth0 up || skip_because "cannot make the hosts' network here"
done

# The launcher agent: "agent ADDRESS COMMAND" runs COMMAND, as ssh would, in
# the host's namespace, under the host's own name.
agent=$work/enter-host
cat >"$agent" <<EOF
#!/bin/sh
h=\${1##*.}
h=\$((h - 1))
shift
exec ip netns exec $tag"h\$h" unshare --uts /bin/sh -c 'hostname "h\$0" && exec /bin/sh -c "\$1"' "\$h" "\$*"
EOF
chmod +x "$agent"

# mpirun, as root where CI runs it, in host 0 under its name, with the
# hosts' addresses one slot each, the first `count` of them.
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
hostfile() {
  local h
  for h in $(seq 0 $(($1 - 1))); do echo "$(address "$h") slots=1"; done >"$work/hosts.$1"
  echo "$work/hosts.$1"
}
mkdir -p "$work/sessions"
# The keepalive settings with which Open MPI finds a lost host's daemon
# within 10 + 5 * 3 s.
keepalive=(--mca oob_tcp_keepalive_time 10 --mca oob_tcp_keepalive_intvl 5
  --mca oob_tcp_keepalive_probes 3)
# The command that runs pairfit-mpi at `count` hosts, into the array mpi.
mpi_command() {
  local count=$1
  shift
  mpi=(ip netns exec "$(namespace 0)" unshare --uts /bin/sh -c 'hostname h0 && exec "$0" "$@"'
    "$mpirun" -np "$count" --hostfile "$(hostfile "$count")"
      --mca plm_rsh_agent "$agent" --mca plm_rsh_no_tree_spawn 1
    --mca btl tcp,self --mca btl_tcp_if_include "$subnet.0/24"
    --mca oob_tcp_if_include "$subnet.0/24" --mca orte_tmpdir_base "$work/sessions"
    --mca mpi_yield_when_idle 1 "${keepalive[@]}" "$pairfit_mpi" "$@")
}
run_mpi() {
  mpi_command "$@"
  timeout 120 "${mpi[@]}"
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cd "$work" || exit 1
begun=$(date +%s)
section() { echo "== $* (at $(($(date +%s) - begun)) s)"; }

# Data: a smooth two-class problem, the same on every run.
awk 'BEGIN { for (j = 0; j < 400; ++j) {
  a = sin(0.7 * j); b = cos(1.3 * j) * 0.5; c = (j % 5) * 0.25 - 0.5;
  printf "%.17g,%.17g,%.17g,%d\n", a, b, c, (a * b + 0.25 * c > 0) ? 1 : -1 } }' >small.csv
awk 'BEGIN { for (j = 0; j < 6000; ++j) {
  a = sin(0.7 * j); b = cos(1.3 * j) * 0.5; c = sin(0.11 * j * j); d = (j % 7) / 7;
  printf "%.17g,%.17g,%.17g,%.17g,%d\n", a, b, c, d, (a * b + 0.25 * c - d * d * 0.1 > 0) ? 1 : -1 } }' >long.csv

if [ "$measure" = 1 ]; then
  echo "cores $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  cat >tcp.py <<'EOF'
import socket, sys, time
role, address, port = sys.argv[1], sys.argv[2], 52828
trips, stream = 20000, 1 << 30
if role == "server":
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(1)
    s.settimeout(30)
    c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for _ in range(trips):
        got = b""
        while len(got) < 48:
            got += c.recv(48 - len(got))
        c.sendall(got)
    left = stream
    while left > 0:
        left -= len(c.recv(1 << 20))
    c.sendall(b"x")
else:
    for _ in range(100):
        try:
            c = socket.create_connection((address, port), timeout=30)
            break
        except OSError:
            time.sleep(0.1)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    record, times = b"r" * 48, []
    for _ in range(trips):
        t = time.perf_counter()
        c.sendall(record)
        got = b""
        while len(got) < 48:
            got += c.recv(48 - len(got))
        times.append(time.perf_counter() - t)
    times.sort()
    block, t = b"b" * (1 << 20), time.perf_counter()
    for _ in range(stream >> 20):
        c.sendall(block)
    c.recv(1)
    rate = stream / (time.perf_counter() - t)
    print("TCP between two hosts: round trip of 48 bytes median %.1f us (10%% %.1f, 90%% %.1f), "
          "stream %.2f GB/s" % (times[len(times) // 2] * 1e6, times[len(times) // 10] * 1e6,
                                times[len(times) * 9 // 10] * 1e6, rate / 1e9))
EOF
  ip netns exec "$(namespace 0)" python3 tcp.py server "$(address 0)" &
  ip netns exec "$(namespace 1)" python3 tcp.py client "$(address 0)"
  wait
  for count in 1 2 4; do
    run_mpi "$count" train --trainer maxgain --kernel-scale 2 --ridge 0.01 --cache 64M --force \
      long.csv measure.model | grep "Elapsed" | sed "s/^/pairfit_maxgain, 6000 patterns, $count hosts: /"
  done
  for count in 1 2 4; do
    run_mpi "$count" train --trainer pcg --kernel-scale 2 --ridge 0.01 --cache 64M \
      long.csv measure.model | grep "Elapsed" | sed "s/^/pcg_fit, 6000 patterns, $count hosts: /"
  done
  echo "cores $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

if [ "$partition" = 0 ]; then
section "the bits at 1, 2 and 4 hosts"
# Over these hosts' exchange the model predicts every pair trainer of 400
# patterns slower than one process (the next section): they run with
# --force, which says so; krylov and pcg say nothing of the exchange.
prediction="an exchange across these hosts takes [0-9]* us"
for trainer in maxviol maxgain krylov pcg; do
  options=(train --trainer "$trainer" --kernel-scale 0.75 --ridge 0.0625 --cache 16K)
  "$pairfit" "${options[@]}" --quiet small.csv reference.model >/dev/null ||
    fail "pairfit --trainer $trainer"
  case "$trainer" in maxviol | maxgain) options+=(--force) ;; esac
  for count in 1 2 4; do
    rm -f mpi.model
    predicted=0
    case "$trainer" in maxviol | maxgain) [ "$count" -gt 1 ] && predicted=1 ;; esac
    if ! run_mpi "$count" "${options[@]}" small.csv mpi.model >out.txt 2>err.txt; then
      fail "$trainer at $count hosts: $(cat err.txt)"
    elif ! cmp -s mpi.model reference.model; then
      fail "$trainer at $count hosts: the model differs from pairfit's"
    elif [ "$(grep -c "$prediction" err.txt)" != "$predicted" ]; then
      fail "$trainer at $count hosts: $predicted lines of the prediction expected in: $(cat err.txt)"
    else
      echo "$trainer at $count hosts: pairfit's model"
    fi
  done
done

section "a pair trainer whose exchange dominates"
# The test's 400 patterns: a sweep of well under a microsecond against an
# exchange of tens, so without --force the run is refused before the data
# is sent, with the prediction and the rule, and leaves no file.
for count in 2; do
  rm -f refused.model
  run_mpi "$count" train --trainer maxgain --kernel-scale 0.75 --ridge 0.0625 small.csv \
    refused.model >out.txt 2>err.txt
  status=$?
  if [ "$status" = 1 ] && grep -q "$prediction.*maxgain at [0-9.]* times" err.txt &&
    grep -q "the exchange dominates.*give --force" err.txt &&
    [ -z "$(find . -maxdepth 1 -name '*refused.model*')" ]; then
    echo "maxgain at $count hosts without --force: refused:"
    sed 's/^/    /' err.txt
  else
    fail "maxgain at $count hosts without --force: status $status, files" \
      "$(find . -maxdepth 1 -name '*refused.model*'): $(cat err.txt)"
  fi
done
"$pairfit" predict reference.model small.csv reference.txt >/dev/null
if run_mpi 4 predict reference.model small.csv mpi.txt >/dev/null 2>err.txt &&
  cmp -s mpi.txt reference.txt; then
  echo "predict at 4 hosts: pairfit's predictions"
else
  fail "predict at 4 hosts: $(cat err.txt)"
fi

# Without the keepalive settings a lost host would hang the job for
# minutes: pairfit-mpi says so at the start, once.
saved=("${keepalive[@]}")
keepalive=()
run_mpi 2 predict reference.model small.csv mpi.txt >/dev/null 2>err.txt
keepalive=("${saved[@]}")
if [ "$(grep -c "warning: the processes run on 2 hosts.*oob_tcp_keepalive_time 10" err.txt)" = 1 ]; then
  echo "without the keepalive settings: the warning, once"
else
  fail "without the keepalive settings: $(cat err.txt)"
fi
fi

# --- the faults -----------------------------------------------------------
table=()
now() { date +%s.%N; }
mkdir -p faults

# What is left after a job: processes in each host's namespace, Open MPI
# session folders, and files beside the model.
leftovers() {
  local h left=""
  for h in $(seq 0 $((hosts - 1))); do
    local pids
    pids=$(ip netns pids "$(namespace "$h")" | tr '\n' ' ')
    [ -n "$pids" ] && left+="h$h: processes $(for p in $pids; do cat /proc/$p/comm 2>/dev/null; done | tr '\n' ' ')"
  done
  local files
  files=$(find "$work/sessions" -mindepth 1 -maxdepth 1 | wc -l)
  [ "$files" -gt 0 ] && left+="session folders: $files "
  files=$(find faults -mindepth 1 | tr '\n' ' ')
  [ -n "$files" ] && left+="files: $files"
  echo "${left:-nothing}"
}

# Waits up to $2 seconds for mpirun ($1) to end; true when it did.  Sets
# said to the time at which its stderr first held $3.
wait_for_end() {
  local pid=$1 deadline=$(($(date +%s) + $2))
  said=""
  while kill -0 "$pid" 2>/dev/null; do
    [ -z "$said" ] && [ -n "$3" ] && grep -q -e "$3" err.txt && said=$(now)
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
  [ -z "$said" ] && said=$(now)
  return 0
}
seconds_since() { awk -v a="$1" -v b="${2:-$(now)}" 'BEGIN { printf "%.1f", b - a }'; }

# Starts a long training at 4 hosts in the background, with the progress
# lines, and waits until it reports; sets job.
start_long_job() {
  rm -f err.txt
  mpi_command 4 train --trainer maxviol --kernel-scale 2 --ridge 0.001 --tol 1e-12 --cache 4M \
    --progress --force "$@" long.csv faults/long.model
  "${mpi[@]}" >out.txt 2>err.txt &
  job=$!
  started+=("$job")
  local deadline=$(($(date +%s) + 60))
  until grep -q "iteration" err.txt 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ] || ! kill -0 "$job" 2>/dev/null; then
      fail "the long training did not start: $(cat err.txt)"
      return 1
    fi
    sleep 0.1
  done
}

# The pid of pairfit-mpi on host $1.
rank_on() {
  local p
  for p in $(ip netns pids "$(namespace "$1")"); do
    [ "$(cat /proc/$p/comm 2>/dev/null)" = pairfit-mpi ] && echo "$p" && return
  done
}

# After a fault at $2: checks that the job ($1) ended within $3 s, with a
# message holding $4, and nothing left; adds its line to the table.
check_end() {
  local fault=$1 at=$2 bound=$3 expected=$4 status=timeout seconds message left
  if wait_for_end "$job" "$bound" "$expected"; then
    wait "$job"
    status=$?
  else
    kill -KILL "$job" 2>/dev/null
    wait "$job" 2>/dev/null
    fail "$fault: the job did not end within $bound s"
  fi
  seconds=$(seconds_since "$at")
  # Open MPI's daemons end their processes a little after mpirun itself.
  local deadline=$(($(date +%s) + 10))
  while [ "$(leftovers)" != nothing ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.2; done
  left=$(leftovers)
  # The first line of a message (Open MPI's are framed in dashes).
  message=$(grep -v -e "iteration" -e '^-*$' -e "an exchange across these hosts" err.txt |
    grep -m1 -e "${expected:-.}")
  [ -n "$message" ] || [ -z "$expected" ] ||
    fail "$fault: no message with '$expected' in: $(grep -v iteration err.txt)"
  [ "$status" != 0 ] || fail "$fault: the job ended with status 0"
  [ "$left" = nothing ] || fail "$fault: left $left"
  local after=-
  [ -n "$expected" ] && after="$(seconds_since "$at" "$said") s"
  table+=("$fault | $after | $seconds s | $status | $message | $left")
  echo "$fault: ended after $seconds s with status $status; its messages:"
  grep -v "iteration" err.txt | grep -v -e '^-*$' -e '^$' | sed 's/^/    /'

  for h in $(seq 0 $((hosts - 1))); do
    for p in $(ip netns pids "$(namespace "$h")"); do kill -KILL "$p" 2>/dev/null; done
  done
  rm -rf "$work/sessions"/*
}

if [ "$partition" = 0 ]; then
section "an output that cannot be written"
# The data is missing too: the output, made first, is what fails.
at=$(now)
rm -f err.txt
mpi_command 4 train --kernel-scale 2 --ridge 0.001 missing.csv no/such/folder/long.model
"${mpi[@]}" >out.txt 2>err.txt &
job=$!
started+=("$job")
check_end "bad output path" "$at" 30 "cannot write no/such/folder/long.model"

section "a rank killed"
if start_long_job; then
  at=$(now)
  kill -KILL "$(rank_on 2)"
  check_end "SIGKILL of rank 2 (host h2)" "$at" 60 "rank 2 .* on node $(address 2)"
fi

section "SIGTERM to mpirun"
if start_long_job; then
  at=$(now)
  kill -TERM "$job"
  # mpirun ends its processes without a message of its own.
  check_end "SIGTERM to mpirun" "$at" 15 ""
fi

section "a stopped rank"
# The watchdog's default, which must end the job within a minute.
if start_long_job; then
  at=$(now)
  kill -STOP "$(rank_on 2)"
  check_end "SIGSTOP of rank 2 (host h2)" "$at" 60 "; ending the job$"
fi

fi

# A host cut off by nftables in its namespace: every packet to or from it
# dropped, as by a broken link.
cut_off() {
  ip netns exec "$(namespace "$1")" nft -f - <<'EOF'
table inet partition {
  chain input { type filter hook input priority 0; policy drop; iif lo accept; }
  chain output { type filter hook output priority 0; policy drop; oif lo accept; }
}
EOF
}
joined_again() { ip netns exec "$(namespace "$1")" nft delete table inet partition; }

section "a host cut off"
if start_long_job; then
  at=$(now)
  cut_off 2
  # The keepalive's message names the lost host; where a connection to it
  # had data in flight the keepalive does not act, and the watchdog's
  # lines name every process but the lost host's.
  check_end "h2 cut off by nftables" "$at" 60 "lost communication\|; ending the job$"
  joined_again 2
fi

section "a host cut off, the watchdog first"
# The watchdog at 5 s, before the keepalive: once the processes have
# ended, mpirun's and the lost daemon's messages to each other are in
# flight, so neither's keepalive acts, and the launcher guards end them.
if start_long_job --exchange-timeout 5; then
  at=$(now)
  cut_off 2
  check_end "h2 cut off, --exchange-timeout 5" "$at" 60 "; ending the job$"
  joined_again 2
fi

echo
echo "fault | message after | end of the job after | mpirun's status | message | left"
for line in "${table[@]}"; do echo "$line"; done
echo
if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "every check passed"
