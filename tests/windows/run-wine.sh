#!/usr/bin/env bash
# Runs one Windows program of the tests under Wine:
#
#   run-wine.sh [--double | --console] PROGRAM.exe [ARGS...]
#
# The Wine prefix (NERIO_WINEPREFIX) is made on first use and shared by
# every test of the build; a persistent wineserver keeps each start at a
# tenth of a second instead of seconds (scripts/test.sh ends it). With
# --double the service's stand-in runs beside the program as a Linux process
# (NERIO_DOUBLE_SERVER, through with-remote-double.sh), which the program
# reaches through NERIO_DOUBLE. With --console the program gets a console
# of its own, as if started from a terminal window.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
double=0
console=0
case "${1:-}" in
  --double) double=1; shift ;;
  --console) console=1; shift ;;
esac

export WINEPREFIX="${NERIO_WINEPREFIX:?NERIO_WINEPREFIX names the tests\' Wine prefix}"
export WINEDEBUG=-all
# Wine reads the Linux side's arguments and environment in the locale's
# character set; Cyrillic paths need UTF-8.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
# Links opened by the shell must not start a Linux browser.
export WINEDLLOVERRIDES="winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
# Paths the Linux-side stand-ins report are reached through Wine's Z: drive.
export NERIO_HOST_PATH_PREFIX="Z:"

"$here/wine-prefix.sh" >/dev/null

run=(wine "$@")
if [ "$double" -eq 1 ]; then
  run=("$here/../doubles/service/with-remote-double.sh" "${NERIO_DOUBLE_SERVER:?}" -- wine "$@")
fi
# Wine starts its own background processes (services, device drivers, a
# console host) on first use, and they inherit the descriptors of the
# program that needed them and outlive it. Given CTest's output pipe they
# would hold it open, and CTest would wait for its end until the time-out;
# so the program writes to a file, shown once it has ended.
out="$(mktemp "${TMPDIR:-/tmp}/nerio-wine-out.XXXXXX")"
trap 'rm -f "$out"' EXIT
status=0
if [ "$console" -eq 1 ]; then
  # Wine gives a program a console only when its input is a terminal:
  # script(1) lends it one; its output still goes to the file.
  script -qec "$(printf '%q ' "${run[@]}") >$(printf '%q' "$out") 2>&1" /dev/null </dev/null >/dev/null || status=$?
else
  "${run[@]}" </dev/null >"$out" 2>&1 || status=$?
fi
cat "$out"
exit "$status"
