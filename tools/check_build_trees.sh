#!/usr/bin/env bash
# Checks that the demo and the test command, run one after the other in
# either order in one clone, leave the test command its full suite and the
# demo its MEX files.  Runs only their configure steps (KT_CONFIGURE_ONLY=1),
# each order in a fresh scratch copy of the sources, so it takes seconds and
# leaves this clone's trees alone.
#
# The full suite is what a fresh default configure of the same sources
# lists before any build (the tests that GoogleTest discovers appear only
# after the build, in every tree alike), and it must hold the Octave suite
# and the memcheck run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

copy_sources() {
  local to=$1
  mkdir -p "$to"
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      tar -C "$root" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$to" -xf -
  else
    tar -C "$root" --exclude='./build' --exclude='./build-*' -cf - . | tar -C "$to" -xf -
  fi
}

tree_of() {  # the path after "LABEL: " in a configure-only run's output
  sed -n "s/^$1: //p"
}

listed_tests() {
  ctest --test-dir "$1" -N --no-tests=error | sed -n 's/^ *Test *#[0-9]*: //p' | sort
}

copy_sources "$scratch/reference"
cmake -S "$scratch/reference" -B "$scratch/reference-tree" >/dev/null
listed_tests "$scratch/reference-tree" >"$scratch/expected"
for name in octave.suite reliability.memcheck; do
  grep -qx "$name" "$scratch/expected" || {
    echo "check_build_trees: a default configure does not list $name" >&2
    exit 1
  }
done

failed=0
for order in "demo test" "test demo"; do
  clone="$scratch/clone-${order// /-}"
  copy_sources "$clone"
  for command in $order; do
    KT_CONFIGURE_ONLY=1 "$clone/tools/$command.sh" >"$scratch/$command.out"
  done
  test_tree=$(tree_of "test tree" <"$scratch/test.out")
  demo_tree=$(tree_of "demo tree" <"$scratch/demo.out")
  if ! listed_tests "$test_tree" | sed "s|$clone|$scratch/reference|g" | cmp -s - "$scratch/expected"; then
    echo "check_build_trees: after '$order' the test tree does not list the full suite:" >&2
    listed_tests "$test_tree" | diff "$scratch/expected" - >&2 || true
    failed=1
  fi
  # The whole list first: grep -q would leave at the first match and end the
  # build tool's output by SIGPIPE, a failure under pipefail.
  targets=$(cmake --build "$demo_tree" --target help)
  if ! grep -q 'pairfit_maxviol_octave' <<<"$targets"; then
    echo "check_build_trees: after '$order' the demo tree does not build the Octave MEX files" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "check_build_trees: the demo and the test command keep their trees apart in either order"
exit "$failed"
