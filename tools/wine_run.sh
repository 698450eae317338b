#!/usr/bin/env bash
# wine_run.sh WINE PROGRAM [ARGUMENTS...]: runs a Windows program of a cross
# tree under Wine, as the tree's CMAKE_CROSSCOMPILING_EMULATOR.  The prefix
# is a scratch one beside the build tree's binaries (WINEPREFIX, unless set),
# made on first use; Wine's debug output is off, and it needs no display
# (no X server in CI) and may run as root.  A program that crashes prints
# Wine's backtrace and ends (no crash dialog waiting for a click).
set -euo pipefail
wine=$1
shift
if [ -z "${WINEPREFIX:-}" ]; then
  # The build tree is the nearest folder above the program with a CMakeCache.txt.
  dir=$(cd "$(dirname "$1")" && pwd)
  while [ "$dir" != / ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
  [ "$dir" = / ] && dir=$(cd "$(dirname "$1")" && pwd)
  export WINEPREFIX="$dir/wine-prefix"
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
# Several programs may start at once: the first makes the prefix, while the
# others wait for it on the lock, and every program takes the lock, so that
# none starts on a prefix still being made.  .made is written last, once
# the server that made the prefix has ended and saved it.
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.made" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      >/dev/null 2>&1 || true
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    : >"$WINEPREFIX/.made"
  fi
) 9>"$WINEPREFIX/.prefix.lock"  # inside the prefix, never beside it
# A server that outlives each program by a minute: a program that starts
# while the server shuts down (by default three seconds after its last
# program ended) is sometimes refused ("recvmsg: Connection reset by peer"),
# as test discovery, which runs the programs one by one during the build,
# met.  A server that is already running leaves this one to end at once.
"$(dirname "$wine")/wineserver" -p60 </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
