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
# Several programs may start at once, and every one takes the prefix's lock
# before it starts:
# - The first makes the prefix; .made is written last, once the server that
#   made it has ended and saved it, so no program starts on a prefix being
#   made.
# - Then a server that outlives the programs by ten minutes, started with
#   wine's own services on no stream of any program: a program that starts
#   while the server shuts down (by default three seconds after its last
#   program) is sometimes refused ("recvmsg: Connection reset by peer"), as
#   test discovery, which runs the programs one by one, met; and services
#   started by a program would hold its output open for as long as the
#   server lives.  A server already running leaves the call at once.
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.made" ]; then
    "$wine" wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      </dev/null >/dev/null 2>&1 9>&- || true
    "$(dirname "$wine")/wineserver" -w 2>/dev/null || true
    : >"$WINEPREFIX/.made"
  fi
  if "$(dirname "$wine")/wineserver" -p600 </dev/null >/dev/null 2>&1 9>&-; then
    "$wine" wineboot </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX/.prefix.lock"  # inside the prefix, never beside it
exec "$wine" "$@"
